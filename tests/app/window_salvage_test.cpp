// Salvage from the window: the box for a damaged library offers "Salvage into a copy...", which asks
// for the new file, salvages with the progress shown and opens the healthy copy; the damaged file is
// never changed. The library open here, opened read-only because its open found damage, is
// salvaged through the same function.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QMessageBox>
#include <QStatusBar>
#include <QTimer>
#include <filesystem>

#include "library/integrity_check.h"
#include "storage/storage.h"
#include "tests/app/library_files.h"
#include "tests/app/test_window.h"

namespace {

void Patch(const std::string& fileName, size_t at, uint32_t value) {
    std::string bytes = ReadHostFile(fileName);
    for (int i = 0; i < 4; ++i) bytes.at(at + i) = static_cast<char>(value >> (8 * i));
    WriteHostFile(fileName, bytes);
}

bool Clean(const std::string& fileName) {
    const std::string bytes = ReadHostFile(fileName);
    return vbm::library::CheckLibrary(
               std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))
               .verdict == vbm::library::LibraryCheckReport::Verdict::Clean;
}

class WindowSalvageTest : public testing::Test {
protected:
    void SetUp() override { w.ShowActive(); }
    // Answers the next damaged-library box with the button of that caption; records what it said.
    void AnswerDamagedBox(const QString& button) {
        QTimer::singleShot(0, [this, button] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_NE(box, nullptr);
            boxText = box->text().toStdString();
            for (QAbstractButton* b : box->buttons()) {
                buttons << b->text();
                if (b->text() == button) {
                    b->click();
                    return;
                }
            }
            box->reject();
        });
    }

    TempFolder temp;
    TestWindow w;
    std::string boxText;
    QStringList buttons;
};

TEST_F(WindowSalvageTest, OpeningADamagedLibraryOffersTheSalvageAndOpensAHealthyCopy) {
    struct Case {
        const char* what;
        size_t at;  // a value patched into the library
        uint32_t value;
    } const cases[] = {
        {"a header naming no root folder", 1012, 0},
        {"a tree that stops at a damaged folder", 2048 + 12, 5000},  // /d's record claims 5000 bytes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string damaged = temp.File(std::string(c.what) + ".vbm");
        WriteLibrary(damaged, {{"/d/e", "1"}, {"/x", "2"}});
        Patch(damaged, c.at, c.value);
        const std::string before = ReadHostFile(damaged);
        const std::string copy = temp.File(std::string(c.what) + " (salvaged).vbm");
        w.errors.clear();
        w.realDamaged = true;
        buttons.clear();
        w.fileNames = {damaged, copy};
        AnswerDamagedBox("&Salvage into a copy...");
        w.Action(WindowAction::OpenLibrary)->trigger();
        Settle();

        EXPECT_TRUE(w.errors.empty()) << w.errors.front();
        EXPECT_TRUE(buttons.contains("&Salvage into a copy...")) << buttons.join(", ").toStdString();
        EXPECT_EQ(boxText.rfind(damaged + " is damaged: ", 0), 0u) << boxText;
        EXPECT_EQ(w.SalvageSuggestion(), copy);
        EXPECT_EQ(w.TreePaths(), (std::set<std::string>{"/d/", "/d/e", "/x"}));
        EXPECT_TRUE(w.Logic().IsLibraryOpenHere(copy));
        EXPECT_EQ(ReadHostFile(damaged), before);
        EXPECT_TRUE(Clean(copy));
        EXPECT_TRUE(w.statusBar()->currentMessage().startsWith("Salvaged into "));
        EXPECT_TRUE(w.isEnabled());
    }
}

TEST_F(WindowSalvageTest, DecliningLeavesEverythingAsItWas) {
    const std::string file = temp.File("lib.vbm");
    WriteLibrary(file, {{"/keep", "k"}});
    w.Open(file);
    const std::string damaged = temp.File("damaged.vbm");
    WriteLibrary(damaged, {{"/x", "2"}});
    Patch(damaged, 1012, 0);
    w.realDamaged = true;
    // The box's other answer, then the file dialog cancelled.
    AnswerDamagedBox("&Continue");
    w.Open(damaged);
    Settle();
    AnswerDamagedBox("&Salvage into a copy...");
    w.Open(damaged);
    Settle();
    EXPECT_TRUE(w.errors.empty());
    EXPECT_EQ(w.TopTexts(), QStringList{"keep"});
    EXPECT_FALSE(std::filesystem::exists(temp.File("damaged (salvaged).vbm")));
}

// The library open here found damaged when it was opened (a broken chain: it opens read-only) is
// salvaged through the one function every place that shows a damaged library calls.
TEST_F(WindowSalvageTest, TheLibraryOpenReadOnlyIsSalvagedThroughTheSameFunction) {
    const std::string file = temp.File("lib.vbm");
    WriteLibrary(file, {{"/a", std::string(3000, 'a')}, {"/b", "bee"}});
    Patch(file, 1024 + 4 * (5 - 2), 0);  // /a's chain (4, 5, 6) ends at its second block
    w.Open(file);
    // It opens read-only, and the damaged box says so.
    ASSERT_EQ(w.damaged, std::vector<std::string>{file});
    EXPECT_NE(w.errors.front().find("It is open read-only"), std::string::npos) << w.errors.front();
    ASSERT_FALSE(w.Logic().CurrentStorage().Damage().empty());
    w.errors.clear();
    const std::string before = ReadHostFile(file);
    const std::string copy = WindowLogic::SalvageCopyName(file);
    w.fileNames = {copy};
    w.RunCommand([&] { w.SalvageIntoCopy(file); });
    EXPECT_TRUE(w.errors.empty()) << w.errors.front();
    EXPECT_EQ(ReadHostFile(file), before);
    EXPECT_TRUE(w.Logic().IsLibraryOpenHere(copy));
    EXPECT_EQ(w.TopTexts(), (QStringList{"a", "b", "Lost and Found"}));
    EXPECT_EQ(ReadItems(w.Logic().CurrentStorage()).at("/a"), std::string(2048, 'a'));
    EXPECT_TRUE(Clean(copy));
}

}  // namespace
