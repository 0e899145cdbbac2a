// Every vbm command on libraries built to explode a walk or to spread damage (tests/support/
// hostile_libraries.h), run in this process through a file system that counts what is read and
// written: each finishes having read and written no more than a fixed multiple of the blocks the file
// really holds, whatever its records claim or however often they name one chain. A damaged library
// is only read: every command that would change it is refused, the file stays byte for byte as it
// was, and the snippets the damage does not touch read back exactly. A valid one is changed and
// still checks clean.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "cli/vbm_cli.h"
#include "tests/support/counting_file_system.h"
#include "tests/support/hostile_libraries.h"
#include "tests/support/temp_dir.h"

using vbm::test_support::CountingFileSystem;
using vbm::test_support::HostileLibraries;
using vbm::test_support::HostileLibrary;

namespace {

// Reads and writes of one command may reach this many times the file's blocks (the open's check,
// the listing, the copy and its read-back, the log and its checkpoint), plus a fixed allowance for a
// library that is next to empty.
constexpr int64_t kBlocksFactor = 12;
constexpr int64_t kFixedBytes = 256 * 1024;

struct Outcome {
    int status = -1;
    std::string out, err;
    CountingFileSystem::Counts counts;
};

std::string ReadAll(FILE* f) {
    std::string text;
    std::rewind(f);
    char buffer[65536];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
    return text;
}

Outcome Vbm(const std::vector<std::string>& args, const std::string& input = "") {
    CountingFileSystem fs;
    std::unique_ptr<FILE, int (*)(FILE*)> in(std::tmpfile(), std::fclose), out(std::tmpfile(), std::fclose),
        err(std::tmpfile(), std::fclose);
    std::fwrite(input.data(), 1, input.size(), in.get());
    std::rewind(in.get());
    vbm::cli::CliStreams io;
    io.in = in.get();
    io.out = out.get();
    io.err = err.get();
    io.storage.fileSystem = &fs;
    Outcome o;
    o.status = vbm::cli::RunVbm(args, io);
    o.out = ReadAll(out.get());
    o.err = ReadAll(err.get());
    o.counts = fs.Total();
    return o;
}

// What a file holds where it holds data, with where: a sparse file is compared without reading its
// holes, and a hole that gains data counts as a change.
std::string DataOf(const std::string& fileName) {
    const int fd = ::open(fileName.c_str(), O_RDONLY);
    if (fd < 0) return "<cannot open>";
    std::string data;
    const off_t size = ::lseek(fd, 0, SEEK_END);
    for (off_t at = ::lseek(fd, 0, SEEK_DATA); at >= 0 && at < size;) {
        const off_t hole = ::lseek(fd, at, SEEK_HOLE);
        data.append("@").append(std::to_string(at)).append(":");
        std::string piece(static_cast<size_t>(hole - at), '\0');
        if (::pread(fd, piece.data(), piece.size(), at) != static_cast<ssize_t>(piece.size())) data += "<short read>";
        data += piece;
        at = ::lseek(fd, hole, SEEK_DATA);
    }
    ::close(fd);
    return data + "#" + std::to_string(size);
}

int64_t DirectoryBytes(const std::string& dir) {
    int64_t total = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec))
        if (e.is_regular_file()) total += static_cast<int64_t>(e.file_size());
    return total;
}

// What bounds a command's reads: the blocks the file holds, or the file's length.
enum class Bound { Blocks, Length };

struct Command {
    std::vector<std::string> args;  // after LIBRARY; {file} is the shape's file, {dir} and {new} fresh names
    bool writes;
    std::string names;  // the path whose content the command changes, or "" ({file} for the shape's file)
    std::string input = "";
    Bound bound = Bound::Blocks;
    // grep and find say 2 for trouble, as grep does; every other command 1.
    int troubleStatus = 1;
};

const std::vector<Command>& Commands() {
    static const std::vector<Command> commands = {
        {{"ls", "-R", "-l", "/"}, false, ""},
        {{"tree"}, false, ""},
        {{"cat", "{file}"}, false, ""},
        {{"attr", "{file}"}, false, ""},
        {{"export", "{dir}"}, false, ""},
        {{"info"}, false, ""},
        {{"check"}, false, ""},
        {{"salvage", "{new}"}, false, ""},
        {{"grep", "-F", "bottom"}, false, "", "", Bound::Blocks, 2},
        {{"find", "*e*"}, false, "", "", Bound::Blocks, 2},
        {{"put", "/new"}, true, "", std::string(3000, 'n')},
        {{"put", "{file}"}, true, "{file}", "replaced"},
        {{"mkdir", "/made/here"}, true, ""},
        {{"attr", "{file}", "colour", "red"}, true, ""},
        {{"rm", "{file}"}, true, "{file}"},
        {{"mv", "/top", "/moved"}, true, "/top"},
        {{"import", "{clean}", "/imported"}, true, ""},
        {{"compact"}, true, ""},
    };
    return commands;
}

class HostileLibrariesTest : public testing::Test {
protected:
    // A small clean library of its own for each shape.
    void MakeClean(int run) {
        clean = dir / ("clean-" + std::to_string(run) + ".vbm");
        ASSERT_EQ(Vbm({clean, "init"}).status, 0);
        ASSERT_EQ(Vbm({clean, "put", "/c"}, "clean content").status, 0);
    }
    std::string Expand(const std::string& arg, const HostileLibrary& h, int run) const {
        if (arg == "{file}") return h.someFile;
        if (arg == "{dir}") return dir / ("export-" + std::to_string(run));
        if (arg == "{new}") return dir / ("salvaged-" + std::to_string(run) + ".vbm");
        if (arg == "{clean}") return clean;
        return arg;
    }
    void ExpectBounded(const HostileLibrary& h, const std::string& what, const Outcome& o, Bound by = Bound::Blocks,
                       const std::string& lib = "") {
        const int64_t blocks =
            by == Bound::Blocks ? h.blocks : static_cast<int64_t>(std::filesystem::file_size(lib) / 1024 + 1);
        const int64_t bound = kBlocksFactor * blocks * 1024 + kFixedBytes;
        EXPECT_LE(o.counts.bytesRead, bound) << h.name << ": " << what << " read " << o.counts.bytesRead
                                             << " bytes of a file of " << h.blocks << " blocks";
        EXPECT_LE(o.counts.bytesWritten, bound) << h.name << ": " << what << " wrote " << o.counts.bytesWritten;
        EXPECT_LE(o.counts.reads, bound / 512) << h.name << ": " << what << " made " << o.counts.reads << " reads";
    }
    void ExpectIntact(const HostileLibrary& h, const std::string& lib, const std::string& what,
                      const std::string& changed) {
        for (const auto& [path, content] : h.intact) {
            if (path == changed) continue;
            const Outcome cat = Vbm({lib, "cat", path});
            EXPECT_EQ(cat.status, 0) << h.name << ": after " << what << ": " << path << ": " << cat.err;
            EXPECT_TRUE(cat.out == content) << h.name << ": after " << what << ": " << path << " reads differently";
        }
    }

    vbm::test_support::TempDir dir;
    std::string clean;
};

TEST_F(HostileLibrariesTest, EveryCommandEndsInBoundedWorkAndADamagedLibraryIsOnlyRead) {
    int run = 0;
    for (const HostileLibrary& h : HostileLibraries()) {
        const std::string lib = dir / "hostile.vbm";
        h.WriteTo(lib);
        MakeClean(run);
        const std::string original = DataOf(lib);
        const Outcome check = Vbm({lib, "check"});
        EXPECT_EQ(check.status, h.damaged ? 1 : 0) << h.name << ": " << check.out << check.err;
        for (const Command& c : Commands()) {
            ++run;
            std::vector<std::string> args{lib};
            std::string what;
            for (const std::string& a : c.args) {
                args.push_back(Expand(a, h, run));
                what += (what.empty() ? "" : " ") + a;
            }
            const Outcome o = Vbm(args, c.input);
            EXPECT_TRUE(o.status == 0 || o.status == 1 || o.status == c.troubleStatus)
                << h.name << ": " << what << ": " << o.status << " " << o.err;
            ExpectBounded(h, what, o, c.bound, lib);
            if (c.args[0] == "export") {
                // Never more out than the file holds, however often its records name one chain.
                EXPECT_LE(DirectoryBytes(args.back()), h.blocks * 1024) << h.name;
            }
            if (c.writes && h.damaged) {
                EXPECT_EQ(o.status, 1) << h.name << ": " << what << " went through";
                EXPECT_NE(o.err.find("Nothing was changed"), std::string::npos) << h.name << ": " << what << ": " << o.err;
            }
            if (!c.writes || h.damaged) {
                EXPECT_TRUE(DataOf(lib) == original) << h.name << ": " << what << " changed the file";
            } else {
                EXPECT_EQ(o.status, 0) << h.name << ": " << what << ": " << o.err;
                const Outcome after = Vbm({lib, "check"});
                EXPECT_EQ(after.status, 0) << h.name << ": after " << what << ": " << after.out;
            }
            ExpectIntact(h, lib, what, c.names == "{file}" ? h.someFile : c.names);
            if (c.writes && !h.damaged) h.WriteTo(lib);  // the next command starts from the shape again
        }
        // Importing the shape into a clean library only reads it, and the clean one stays clean.
        const Outcome imported = Vbm({clean, "import", lib, "/shape " + std::to_string(run)});
        ExpectBounded(h, "import into another library", imported);
        EXPECT_TRUE(DataOf(lib) == original) << h.name << ": importing it changed it";
        EXPECT_EQ(Vbm({clean, "check"}).status, 0) << h.name;
        EXPECT_EQ(Vbm({clean, "cat", "/c"}).out, "clean content") << h.name;
        std::filesystem::remove(lib);
    }
}

}  // namespace
