// Golden digests: fixed workloads must leave exactly the bytes they always left, after every single
// operation. Faster ways of writing (fewer bytes, merged runs, indexes, deferred table writes) must
// not change one byte of the file between operations. The digests were recorded from the
// straightforward engine, before any of those optimisations.

#include <algorithm>
#include <functional>

#include "sha256.h"
#include "test_support.h"

using namespace vbm::platform;
using namespace vbm::storage;

namespace {

// Runs operations on a library in memory and digests the bytes after each of them.
class Recorder {
public:
    MemoryStream stream;
    std::shared_ptr<Storage> storage = CreateStorage();
    int operations = 0;

    Recorder() {
        storage->Initialize(stream);
        Step();
    }

    // One public operation (or one stream call), then the state is digested.
    void Do(const std::function<void(Storage&)>& op) {
        op(*storage);
        Step();
    }
    void Put(const std::string& path, const std::string& content) {
        auto f = storage->OpenFile(path, OpenMode::Create);
        Step();
        f->SetPosition(0);
        f->WriteBuffer(content.data(), static_cast<int64_t>(content.size()));
        Step();
        f->SetSize(static_cast<int64_t>(content.size()));
        Step();
    }
    void Append(const std::string& path, const std::string& content) {
        auto f = storage->OpenFile(path, OpenMode::ReadWrite);
        f->Seek(0, SeekOrigin::End);
        f->WriteBuffer(content.data(), static_cast<int64_t>(content.size()));
        Step();
    }
    void Reopen() {
        storage->Close();
        Step();
        storage = CreateStorage();
        storage->Initialize(stream);
        Step();
    }
    std::pair<std::string, std::string> Finish() {
        storage->Close();
        Step();
        return {every_.HexDigest(), Sha256::Of(stream.Bytes())};
    }

private:
    // The state after each operation goes in as a quick 64-bit fingerprint of the whole file (its
    // size and every byte); the chain of fingerprints is then digested with SHA-256.
    void Step() {
        ++operations;
        const auto& bytes = stream.Bytes();
        uint64_t h = 0x9E3779B97F4A7C15ull ^ bytes.size();
        size_t i = 0;
        for (; i + 8 <= bytes.size(); i += 8) {
            uint64_t word;
            std::memcpy(&word, bytes.data() + i, 8);
            h = (h ^ word) * 0xBF58476D1CE4E5B9ull;
            h ^= h >> 31;
        }
        for (; i < bytes.size(); ++i) h = (h ^ bytes[i]) * 0x94D049BB133111EBull;
        every_.Update(&h, sizeof h);
    }
    Sha256 every_;
};

// A small deterministic generator (the same on every platform).
class Random {
public:
    explicit Random(uint32_t seed) : state_(seed) {}
    uint32_t Next() {
        state_ = state_ * 1664525u + 1013904223u;
        return state_ >> 8;
    }
    uint32_t Below(uint32_t n) { return Next() % n; }
    // Skewed sizes: mostly small, a tail up to `max`.
    size_t Size(size_t max) {
        const uint32_t r = Below(100);
        if (r < 60) return Below(2000);
        if (r < 90) return 2000 + Below(8000);
        return Below(static_cast<uint32_t>(max));
    }
    std::string Text(size_t n) {
        std::string s(n, ' ');
        for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 61 == 60 ? '\n' : 'a' + (Next() % 26));
        return s;
    }

private:
    uint32_t state_;
};

std::pair<std::string, std::string> NestedWorkload() {
    Recorder r;
    Random rnd(7);
    std::vector<std::string> folders{"/"}, files;
    for (int i = 0; i < 40; ++i) {
        const std::string parent = folders[rnd.Below(static_cast<uint32_t>(folders.size()))];
        if (std::count(parent.begin(), parent.end(), '/') > 3) continue;
        const std::string path = parent + "Folder " + std::to_string(i) + "/";
        r.Do([&](Storage& s) { s.CreateFolder(path); });
        folders.push_back(path);
    }
    for (int i = 0; i < 300; ++i) {
        const std::string path =
            folders[rnd.Below(static_cast<uint32_t>(folders.size()))] + "Snippet " + std::to_string(i);
        r.Put(path, rnd.Text(rnd.Size(40000)));
        files.push_back(path);
        if (i % 25 == 0) r.Do([&](Storage& s) { s.GetFileInfo(path)->SetAttribute("lang", "pascal"); });
    }
    r.Do([](Storage& s) { s.GetFileInfo("/")->SetAttribute("owner", "golden"); });
    for (int i = 0; i < 30; ++i) r.Put(files[rnd.Below(300)], rnd.Text(rnd.Size(20000)));
    for (int i = 0; i < 20; ++i) r.Append(files[rnd.Below(300)], rnd.Text(rnd.Below(3000)));
    for (int i = 0; i < 15; ++i) {
        const size_t k = rnd.Below(static_cast<uint32_t>(files.size()));
        const std::string renamed =
            files[k].substr(0, files[k].rfind('/') + 1) + "Renamed snippet number " + std::to_string(i);
        r.Do([&](Storage& s) { s.Move(files[k], renamed); });
        files[k] = renamed;
    }
    for (int i = 0; i < 15; ++i) {
        const size_t k = rnd.Below(static_cast<uint32_t>(files.size()));
        const std::string moved =
            folders[rnd.Below(static_cast<uint32_t>(folders.size()))] + "Moved " + std::to_string(i);
        r.Do([&](Storage& s) { s.Move(files[k], moved); });
        files[k] = moved;
    }
    r.Do([&](Storage& s) { s.Move(folders[3], "/Moved folder"); });
    for (int i = 0; i < 30; ++i) {
        const size_t k = rnd.Below(static_cast<uint32_t>(files.size()));
        r.Do([&](Storage& s) { s.Delete(files[k]); });
    }
    r.Do([&](Storage& s) { s.Delete(folders[5]); });
    r.Reopen();
    r.Do([](Storage& s) { s.Compact(); });
    for (int i = 0; i < 10; ++i) r.Put("/after compact/" + std::to_string(i), rnd.Text(rnd.Size(5000)));
    return r.Finish();
}

std::pair<std::string, std::string> FlatWorkload() {
    Recorder r;
    Random rnd(11);
    std::vector<std::string> names;
    for (int i = 0; i < 1500; ++i) {
        std::string name = "/flat/" + std::string(1 + rnd.Below(30), 'n') + std::to_string(i);
        r.Put(name, rnd.Text(rnd.Below(1500)));
        names.push_back(name);
    }
    for (int i = 0; i < 100; ++i) {
        const size_t k = rnd.Below(1500);
        const std::string renamed = "/flat/r" + std::string(rnd.Below(40), 'x') + std::to_string(i);
        r.Do([&](Storage& s) { s.Move(names[k], renamed); });
        names[k] = renamed;
    }
    for (int i = 0; i < 100; ++i) r.Put(names[rnd.Below(1500)], rnd.Text(rnd.Below(4000)));
    for (int i = 0; i < 150; ++i) {
        const size_t k = rnd.Below(static_cast<uint32_t>(names.size()));
        r.Do([&](Storage& s) { s.Delete(names[k]); });
        names.erase(names.begin() + static_cast<long>(k));
    }
    return r.Finish();
}

std::pair<std::string, std::string> GrowthWorkload() {
    Recorder r;
    Random rnd(3);
    for (int i = 0; i < 6; ++i) r.Put("/g" + std::to_string(i), rnd.Text(150 * 1024 + rnd.Below(20000)));
    r.Do([](Storage& s) { s.Delete("/g1"); });
    r.Do([](Storage& s) { s.Delete("/g5"); });
    r.Reopen();
    r.Put("/small", "x");
    r.Do([](Storage& s) {
        auto f = s.OpenFile("/g2", OpenMode::ReadWrite);
        f->SetSize(10);
    });
    r.Do([](Storage& s) {
        auto f = s.OpenFile("/grown", OpenMode::Create);
        f->SetSize(5000);
    });
    r.Reopen();
    r.Do([](Storage& s) { s.Delete("/g4"); });
    return r.Finish();
}

}  // namespace

TEST(GoldenDigests, NewLibrary) {
    MemoryLibrary lib;
    EXPECT_EQ(Sha256::Of(lib.Bytes()), "3ed23b8bc17cde1fb696e6a8a36360d4a9294795728c31d704425de83e9ef08a");
}

// The digests after every operation were recorded again once every operation ended with the table's
// changed entries written (the first block of a released chain used to wait for the next flush, so a
// crash between two operations could leave that block's entry stale). Only table-block bytes of the
// states between operations changed (176 of 6,234 states); every final library is the same.
TEST(GoldenDigests, Workloads) {
    struct Case {
        const char* name;
        std::function<std::pair<std::string, std::string>()> run;
        const char* every;
        const char* final;
    } cases[] = {
        {"nested", NestedWorkload, "63fa3b28bafd6f7f374af7c768a04feacd0c68d7677bcdc5fb6ee71c4d4638c9",
         "ed133d3e60c3e303bebae49cc85b92be3784004bf06e0af5ea046b4b864e32e3"},
        {"flat", FlatWorkload, "ead07e76655be065f3d5f6207666a4223a564a697b135b7af67c063ba627c17d",
         "b7cea994867179368e09e5616a8d7ba18b129d8d513a72235e323a01e17f8250"},
        {"growth", GrowthWorkload, "60440d4a46e890959a0ccce4619a80b1b3a7b482e9e72689e7474745903f3417",
         "2290d97b5775ade6f5982e8017502b5f1358bfc56f6b730cc4a9a3699b30c9de"},
    };
    for (const auto& c : cases) {
        const auto [every, final] = c.run();
        EXPECT_EQ(every, c.every) << c.name << ": the bytes after some operation changed";
        EXPECT_EQ(final, c.final) << c.name << ": the final library changed";
    }
}
