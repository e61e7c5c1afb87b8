#include <gtest/gtest.h>

#include <string>

#include "storage/paths.hpp"

namespace kestrum::storage {
namespace {

struct ConfinementCase {
    std::string filePath;
    bool confined;
};

// Elements are counted lexically: "" and "." stay, ".." climbs, anything else descends.
const ConfinementCase kConfinement[] = {
    {"../x.txt", false},
    {"a/../../x.txt", false},
    {"..", false},
    {"a/../..", false},
    {"./../x", false},
    {"//../x", false},
    {"a//..//..//x", false},
    {"a/b/../../../c", false},
    {"a/../x.txt", true},
    {"/x.txt", true},
    {"", true},
    {"a/..", true},
    {"x/../", true},
    {"a/./../x", true},
    {"a/b/../../c", true},
    {"...", true},
    {"..a/x", true},
    {".../..", true},
    {"a/../.x", true},
    {std::string("a\0/../b", 7), true},
};

TEST(ConfinedToRootTest, RefusesExactlyThePathsThatClimbAboveTheRoot) {
    for (const auto& [filePath, confined] : kConfinement)
        EXPECT_EQ(confinedToRoot(filePath), confined) << "file path \"" << filePath << "\"";
}

struct DirectoryCase {
    std::string filePath;
    std::string directory;
};

// The directory of "./" + FilePath: everything up to the last "/", cleaned, "." when nothing is left.
const DirectoryCase kDirectories[] = {
    {"a/b/c.txt", "a/b"},
    {"c.txt", "."},
    {"dir/", "dir"},
    {"", "."},
    {"a//b/./c", "a/b"},
    {"/x.txt", "."},
    {"/x/y.txt", "x"},
    {"a/../x.txt", "."},
    {"a/b/../c/d.txt", "a/c"},
    {"a/b/", "a/b"},
    {"./a/./b/.", "a/b"},
    {"a/..", "a"},  // the last element is not part of the directory, whatever it is
    {"a/b/..", "a/b"},
    {"a/b/../", "a"},
    {"a///", "a"},
    {"../x", ".."},  // refused before it gets here; cleaning keeps the climb
    {"../../a/x", "../../a"},
};

TEST(DirectoryOfTest, CleansTheStoragePathUpToItsLastSlash) {
    for (const auto& [filePath, directory] : kDirectories)
        EXPECT_EQ(directoryOf(storagePathOf(filePath)), directory) << "file path \"" << filePath << "\"";
}

TEST(StoragePathTest, PrefixesTheFilePathUnchanged) {
    EXPECT_EQ(storagePathOf("a/b.txt"), "./a/b.txt");
    EXPECT_EQ(storagePathOf("/x.txt"), ".//x.txt");
    EXPECT_EQ(storagePathOf(""), "./");
    EXPECT_EQ(storagePathOf("a/../b "), "./a/../b ");
}

TEST(StoragePathTest, ANulByteIsFound) {
    EXPECT_TRUE(holdsNul(std::string("./a\0b", 5)));
    EXPECT_FALSE(holdsNul("./a/b"));
}

}  // namespace
}  // namespace kestrum::storage
