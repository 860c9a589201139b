// The built library exports exactly the names listed in api/exports.txt.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>

namespace {

std::set<std::string> listedNames() {
    std::ifstream in(ZEL_EXPORTS_FILE);
    std::set<std::string> names;
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line[0] != '#')
            names.insert(line);
    return names;
}

// Names of `nm -D --defined-only`, without the version suffix and without the
// version node itself.
std::set<std::string> exportedNames(const std::string &library) {
    const std::string command = "nm -D --defined-only '" + library + "' 2>&1";
    std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen(command.c_str(), "r"), pclose);
    std::set<std::string> names;
    if (!pipe)
        return names;
    char buf[512];
    while (fgets(buf, sizeof buf, pipe.get())) {
        std::istringstream fields(buf);
        std::string address, type, name;
        if (!(fields >> address >> type >> name))
            continue;
        if (type == "A" && name == "ZELCOMMS_0")
            continue;
        names.insert(name.substr(0, name.find('@')));
    }
    return names;
}

TEST(Exports, ExactlyTheListedNames) {
    const std::set<std::string> listed = listedNames();
    ASSERT_EQ(listed.size(), 11u);
    EXPECT_EQ(exportedNames(ZEL_LIBRARY_PATH), listed);
}

} // namespace
