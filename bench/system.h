#pragma once
// One system under measurement: the engine or a peer. Every phase is written once against this
// interface, so all systems run exactly the same operations in the same order.
//
// Paths follow the workload's form: folders end with "/", files do not.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class BenchSystem {
public:
    virtual ~BenchSystem() = default;

    virtual std::string Name() const = 0;
    // Makes a new, empty store, replacing anything a previous run left, and keeps it open.
    virtual void CreateNew() = 0;
    virtual void Open() = 0;
    virtual void Close() = 0;
    // Removes the store from disk (the store is closed).
    virtual void Discard() = 0;

    virtual void CreateFolder(const std::string& folderPath) = 0;
    // Creates a file and writes its whole content, as an import does.
    virtual void CreateFile(const std::string& path, std::string_view text) = 0;
    // Every folder and file path of the store, in no particular order.
    virtual void ListTree(std::vector<std::string>& paths) = 0;
    // The whole content of an existing file.
    virtual void ReadFile(const std::string& path, std::string& text) = 0;
    // Replaces the content of an existing file, as the editor's save does.
    virtual void SaveFile(const std::string& path, std::string_view text) = 0;
    virtual void Move(const std::string& from, const std::string& to) = 0;
    virtual void Delete(const std::string& path) = 0;
    virtual bool FileExists(const std::string& path) = 0;
    // False when the system has nothing that compacts.
    virtual bool Compact() = 0;

    // Bytes the system wrote to its own data file(s) so far, when it can tell; -1 otherwise.
    virtual int64_t DataBytesWritten() const { return -1; }
    // The settings the report prints for this system.
    virtual std::string Settings() const = 0;
};

std::unique_ptr<BenchSystem> MakeEngineSystem(const std::string& directory);
std::unique_ptr<BenchSystem> MakeSqliteSystem(const std::string& directory);
std::unique_ptr<BenchSystem> MakeFsSystem(const std::string& directory);
