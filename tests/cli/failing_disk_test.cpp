// vbm on a disk that fails: writes refused from some write on, as a full disk refuses them. Whatever
// write fails, the exit status tells what the library holds afterwards.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cli/vbm_cli.h"
#include "platform/stream.h"
#include "storage/storage.h"
#include "tests/support/simulated_file_system.h"

using vbm::platform::OpenMode;
using vbm::test_support::SimulatedFileSystem;

namespace {

const std::string Library = "/data/lib.vbm";

int Vbm(SimulatedFileSystem& fs, const std::vector<std::string>& args) {
    std::unique_ptr<FILE, int (*)(FILE*)> out(std::tmpfile(), std::fclose), err(std::tmpfile(), std::fclose);
    vbm::cli::CliStreams io;
    io.out = out.get();
    io.err = err.get();
    io.storage.fileSystem = &fs;
    std::vector<std::string> full{Library};
    full.insert(full.end(), args.begin(), args.end());
    return vbm::cli::RunVbm(full, io);
}

// The files and their content as the next open finds them (through the log), or "none".
std::string Holds(SimulatedFileSystem& fs) {
    if (!fs.Has(Library)) return "none";
    vbm::storage::StorageOptions options;
    options.fileSystem = &fs;
    auto s = vbm::storage::CreateStorage(options);
    s->Initialize(Library, OpenMode::Read);
    std::string held = "library:";
    for (const std::string& name : s->ListFiles("/")) {
        auto f = s->OpenFile("/" + name, OpenMode::Read);
        std::string content(static_cast<size_t>(f->Size()), '\0');
        f->ReadBuffer(content.data(), static_cast<int64_t>(content.size()));
        held += " " + name + "=" + content;
    }
    s->Close();
    return held;
}

TEST(FailingDisk, InitSucceedsExactlyWhenTheNewLibraryStands) {
    struct Case {
        const char* name;
        bool existing;  // a library holding /a is there already (init --force)
        std::vector<std::string> args;
        std::string failed;  // what the library holds after init failed
    };
    const Case cases[] = {
        {"a new library", false, {"init"}, "none"},
        {"over a library", true, {"init", "--force"}, "library: a=text"},
    };
    for (const Case& c : cases) {
        for (uint64_t failing = 1;; ++failing) {
            ASSERT_LT(failing, 1000u) << c.name << ": never gets through";
            SimulatedFileSystem fs;
            if (c.existing) {
                ASSERT_EQ(Vbm(fs, {"init"}), 0);
                vbm::storage::StorageOptions options;
                options.fileSystem = &fs;
                auto s = vbm::storage::CreateStorage(options);
                s->Initialize(Library, OpenMode::ReadWriteExclusive);
                auto f = s->OpenFile("/a", OpenMode::Create);
                f->WriteBuffer("text", 4);
                f.reset();
                s->Close();
            }
            fs.FailWrite(failing, SimulatedFileSystem::FaultMode::FromThenOn);
            const int status = Vbm(fs, c.args);
            const bool tripped = fs.Failed();
            fs.FailCall(0, SimulatedFileSystem::FaultMode::Once);
            if (!tripped) break;
            EXPECT_EQ(Holds(fs), status == 0 ? "library:" : c.failed)
                << c.name << ", writes failing from write " << failing << ", exit status " << status;
        }
    }
}

}  // namespace
