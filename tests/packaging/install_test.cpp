// The install tree, the Debian package, the manual pages and the user's guide: installs
// the build into a DESTDIR, runs the installed programs there, renders every manual page
// and checks DUVO.DOC.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testing/shell_command.h"
#include "testing/temp_dir.h"

using duvo::testing::file_bytes;
using duvo::testing::program_result;
using duvo::testing::shell_quote;
using duvo::testing::temp_dir;
namespace fs = std::filesystem;

namespace {

const fs::path bin_dir = DUVO_BIN_DIR;
const fs::path build_dir = fs::path(DUVO_BIN_DIR).parent_path();
const fs::path docs_dir = fs::path(DUVO_SOURCE_DIR) / "docs";
const std::vector<std::string> programs = {"duvo", "duvoinit", "duvokb", "duvod"};

// Runs a shell command and returns its exit status and what it wrote to the pipe.
program_result run(const std::string& command) {
    program_result result;
    result.output = duvo::testing::run_command(command, &result.status);
    return result;
}

// The cmake and cpack that configured this build, from its cache.
std::string cache_command(const std::string& key, const std::string& fallback) {
    std::ifstream cache(build_dir / "CMakeCache.txt");
    std::string line;
    const std::string prefix = key + ":INTERNAL=";
    while (std::getline(cache, line)) {
        if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
    }
    return fallback;
}

::testing::AssertionResult same_file(const fs::path& installed, const fs::path& source) {
    if (!fs::is_regular_file(installed)) {
        return ::testing::AssertionFailure() << installed << " is missing";
    }
    if (file_bytes(installed) != file_bytes(source)) {
        return ::testing::AssertionFailure() << installed << " differs from " << source;
    }
    return ::testing::AssertionSuccess();
}

bool built(const std::string& program) { return fs::exists(bin_dir / program); }

// The directory of the architecture's own libraries under lib/ (x86_64-linux-gnu).
std::string multiarch() {
    std::string name = duvo::testing::run_command("cc -print-multiarch");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}

// Installs the build under `root` with the prefix /usr, as a package build would.
fs::path install_into(const fs::path& root, const std::string& options = "") {
    auto result = run("DESTDIR=" + shell_quote(root.string()) + " " +
                      shell_quote(cache_command("CMAKE_COMMAND", "cmake")) + " --install " +
                      shell_quote(build_dir.string()) + " --prefix /usr " + options + " 2>&1");
    EXPECT_EQ(result.status, 0) << result.output;
    return root / "usr";
}

// A value of this build's CMake cache, of any type.
std::string cache_value(const std::string& key) {
    std::ifstream cache(build_dir / "CMakeCache.txt");
    std::string line;
    while (std::getline(cache, line)) {
        if (line.rfind(key + ":", 0) != 0) continue;
        const auto equals = line.find('=');
        if (equals != std::string::npos) return line.substr(equals + 1);
    }
    return {};
}

// True when the program still holds its symbol table: not stripped.
bool has_symbols(const fs::path& program) {
    return run("readelf -S " + shell_quote(program.string()) + " 2>&1").output.find(" .symtab") !=
           std::string::npos;
}

// The text of a gzip-compressed file, or nothing when it is no such file.
std::string gunzipped(const fs::path& file) {
    auto result = run("gzip -dc " + shell_quote(file.string()) + " 2>/dev/null");
    return result.status == 0 ? result.output : std::string();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Display width of UTF-8 text: every byte that does not continue a character.
std::size_t columns(const std::string& line) {
    std::size_t n = 0;
    for (unsigned char c : line) n += (c & 0xC0) != 0x80;
    return n;
}

}  // namespace

TEST(Install, TreeHoldsTheBuiltProgramsTheirPagesAndTheGuide) {
    temp_dir dir;
    const fs::path usr = install_into(dir.path() / "root");
    ASSERT_TRUE(built("duvoinit"));
    for (const auto& program : programs) {
        const fs::path installed = usr / "bin" / program;
        const fs::path page = usr / "share/man/man1" / (program + ".1.gz");
        if (!built(program)) continue;
        ASSERT_TRUE(fs::is_regular_file(installed)) << installed;
        EXPECT_NE(fs::status(installed).permissions() & fs::perms::others_exec, fs::perms::none)
            << installed << " is not executable by everyone";
        // The page compressed, as man reads it and Debian wants it, its header naming the
        // version.
        const std::string installed_page = gunzipped(page);
        const std::string source_page = file_bytes(docs_dir / (program + ".1"));
        const std::size_t header_end = installed_page.find('\n');
        ASSERT_NE(header_end, std::string::npos) << page;
        EXPECT_NE(installed_page.substr(0, header_end).find(" \"duvo 1.2.0\" "), std::string::npos)
            << installed_page.substr(0, header_end);
        EXPECT_EQ(installed_page.substr(header_end), source_page.substr(source_page.find('\n')))
            << page;
    }
    EXPECT_TRUE(same_file(usr / "share/doc/duvo/DUVO.DOC", docs_dir / "DUVO.DOC"));
    EXPECT_TRUE(same_file(usr / "share/doc/duvo/copyright", docs_dir / "copyright"));
    EXPECT_NE(gunzipped(usr / "share/doc/duvo/changelog.gz").find("duvo (1.2.0) "),
              std::string::npos);
    // Nothing but the programs goes into bin/: the test programs stay in the build.
    for (const auto& entry : fs::directory_iterator(usr / "bin")) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "duvo" || name == "duvoinit" || name == "duvokb" || name == "duvod")
            << "unexpected file installed: bin/" << name;
    }
}

// systemd's own checker takes duvod's unit as installed: the programs it starts are found
// in the tree, and its settings are known. The tree gets a copy of the system's units for
// the targets the unit names.
TEST(Install, TheUnitOfDuvodPassesSystemdAnalyzeVerify) {
    if (!built("duvod")) GTEST_SKIP() << "duvod is not built";
    if (run("command -v systemd-analyze >/dev/null").status != 0 ||
        !fs::is_directory("/lib/systemd/system"))
        GTEST_SKIP() << "systemd-analyze is not installed";
    temp_dir dir;
    const fs::path root = dir.path() / "root";
    const fs::path usr = install_into(root);
    const fs::path units = usr / "lib/systemd/system";
    ASSERT_TRUE(fs::is_regular_file(units / "duvod@.service"));
    for (const auto& entry : fs::directory_iterator("/lib/systemd/system")) {
        const fs::path copy = units / entry.path().filename();
        if (entry.is_regular_file() && !fs::exists(copy)) fs::copy_file(entry.path(), copy);
    }
    fs::create_directory_symlink("usr/lib", root / "lib");
    auto checked = run("systemd-analyze verify --man=no --root=" + shell_quote(root.string()) +
                       " duvod@tst.service 2>&1");
    EXPECT_EQ(checked.status, 0) << checked.output;
    EXPECT_EQ(checked.output, "");
}

TEST(Install, DuvoinitMakesAKnowledgeBaseThatDuvokbFindsSound) {
    temp_dir dir;
    const fs::path bin = install_into(dir.path() / "root") / "bin";
    fs::create_directory("kb");
    fs::current_path("kb");
    for (const std::string& ext : {std::string(""), std::string("kid")}) {
        auto made = run(shell_quote((bin / "duvoinit").string()) + " " + ext + " </dev/null 2>&1");
        EXPECT_EQ(made.status, 0) << made.output;
        EXPECT_EQ(made.output, "CREATING DUVO DATA FILES....\n");
        const std::string suffix = ext.empty() ? "" : ".KID";
        EXPECT_EQ(fs::file_size("DUVO1" + suffix), 162u);
        EXPECT_EQ(fs::file_size("DUVO2" + suffix), 0u);
        EXPECT_EQ(fs::file_size("DUVO3" + suffix), 0u);
        EXPECT_EQ(fs::file_size("DUVO4" + suffix), 33u);
    }

    if (!built("duvokb")) {
        GTEST_SKIP() << "duvokb is not built yet: the check of the installed knowledge base "
                        "with duvokb is skipped";
    }
    ASSERT_TRUE(fs::exists(bin / "duvokb")) << "duvokb is built but not installed";
    for (const std::string& ext : {std::string(""), std::string("kid")}) {
        auto checked = run(shell_quote((bin / "duvokb").string()) + " check " + ext + " 2>&1");
        EXPECT_EQ(checked.status, 0) << "duvokb check " << ext << ":\n" << checked.output;
        EXPECT_FALSE(checked.output.empty());
    }
    // A knowledge base that is not there cannot be read.
    auto missing = run(shell_quote((bin / "duvokb").string()) + " check xyz 2>&1");
    EXPECT_EQ(missing.status, 2) << missing.output;
}

TEST(Install, DuvoWithoutATerminalOrAKnowledgeBaseSaysSoInOneLineAndTouchesNothing) {
    temp_dir dir;
    const fs::path bin = install_into(dir.path() / "root") / "bin";
    if (!built("duvo")) GTEST_SKIP() << "duvo is not built yet";
    ASSERT_TRUE(fs::exists(bin / "duvo")) << "duvo is built but not installed";
    fs::create_directory("kb");
    fs::current_path("kb");
    auto result = run(shell_quote((bin / "duvo").string()) + " </dev/null 2>&1 >/dev/null");
    EXPECT_EQ(result.status, 1) << result.output;
    EXPECT_EQ(lines_of(result.output).size(), 1u) << result.output;
    EXPECT_TRUE(fs::is_empty(".")) << "duvo created files without a knowledge base";
}

// The Debian packages of this build, made by cpack into `dir`: the file of each package
// by its name.
std::map<std::string, fs::path> make_packages(const fs::path& dir) {
    auto made = run(shell_quote(cache_command("CMAKE_CPACK_COMMAND", "cpack")) + " --config " +
                    shell_quote((build_dir / "CPackConfig.cmake").string()) + " -G DEB -B " +
                    shell_quote(dir.string()) + " 2>&1");
    EXPECT_EQ(made.status, 0) << made.output;
    std::map<std::string, fs::path> packages;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().extension() != ".deb") continue;
        auto name = run("dpkg-deb -f " + shell_quote(entry.path().string()) + " Package");
        packages[name.output.substr(0, name.output.find('\n'))] = entry.path();
    }
    return packages;
}

TEST(Install, DebianPackagesNameTheirRealDependenciesAndHoldTheInstallTree) {
    temp_dir dir;
    const auto packages = make_packages(dir.path());
    std::string names;
    for (const auto& [name, file] : packages) names += name + " ";
    ASSERT_EQ(names, "duvo libduvo-dev libduvo1 python3-duvo ");
    auto field = [&](const std::string& package, const std::string& name) {
        return run("dpkg-deb -f " + shell_quote(packages.at(package).string()) + " " + name).output;
    };

    // What each package holds beside its copyright file and changelog, and what it needs.
    const struct {
        std::string package;
        std::vector<std::string> files;
        std::vector<std::string> needs;
    } expected[] = {
        {"duvo", {"./usr/share/doc/duvo/DUVO.DOC"}, {"libc6 (>=", "libstdc++6 (>="}},
        {"libduvo1",
         {"./usr/lib/libduvo.so.1.2.0", "./usr/lib/libduvo.so.1 -> libduvo.so.1.2.0"},
         {"libc6 (>=", "libstdc++6 (>="}},
        {"libduvo-dev",
         {"./usr/include/duvo.h", "./usr/lib/libduvo.so -> libduvo.so.1", "./usr/lib/libduvo.a",
          "./usr/lib/" + multiarch() + "/pkgconfig/duvo.pc",
          "./usr/lib/cmake/duvo/duvoConfig.cmake"},
         {"libduvo1 (= 1.2.0)"}},
        {"python3-duvo",
         {"./usr/lib/python3/dist-packages/duvo.py"},
         {"libduvo1 (= 1.2.0)", "python3"}},
    };
    for (const auto& want : expected) {
        SCOPED_TRACE(want.package);
        const std::string deb = shell_quote(packages.at(want.package).string());
        auto contents = run("dpkg-deb -c " + deb);
        ASSERT_EQ(contents.status, 0) << contents.output;
        std::vector<std::string> files = want.files;
        files.push_back("./usr/share/doc/" + want.package + "/copyright");
        files.push_back("./usr/share/doc/" + want.package + "/changelog.gz");
        if (want.package == "duvo") {
            if (built("duvod")) files.push_back("./usr/lib/systemd/system/duvod@.service");
            for (const auto& program : programs) {
                if (!built(program)) continue;
                files.push_back("./usr/bin/" + program);
                files.push_back("./usr/share/man/man1/" + program + ".1.gz");
            }
        }
        for (const auto& path : files) {
            EXPECT_NE(contents.output.find(" " + path + "\n"), std::string::npos)
                << path << " is not in the package:\n"
                << contents.output;
        }
        // No file in two packages: they install together.
        for (const auto& other : expected) {
            if (other.package == want.package) continue;
            for (const auto& path : other.files)
                EXPECT_EQ(contents.output.find(" " + path + "\n"), std::string::npos) << path;
        }
        const std::string depends = field(want.package, "Depends");
        for (const auto& name : want.needs)
            EXPECT_NE(depends.find(name), std::string::npos)
                << "Depends lacks " << name << ": " << depends;
        // The maintainer is the one the build was configured with.
        EXPECT_EQ(field(want.package, "Maintainer"), cache_value("DUVO_PACKAGE_MAINTAINER") + "\n");
        EXPECT_NE(field(want.package, "Description"), "");
    }
    if (built("duvo")) {
        EXPECT_NE(field("duvo", "Depends").find("libncursesw6 (>="), std::string::npos);
    }
    // The library tells the packages built on it what to depend on, and has ldconfig run.
    auto control = run("dpkg-deb --ctrl-tarfile " + shell_quote(packages.at("libduvo1").string()) +
                       " | tar -xO ./shlibs ./triggers");
    EXPECT_EQ(control.output, "libduvo 1 libduvo1 (>= 1.2.0)\nactivate-noawait ldconfig\n");

    // The programs and the library in the packages are stripped.
    const fs::path unpacked = dir.path() / "unpacked";
    for (const std::string package : {"duvo", "libduvo1"}) {
        ASSERT_EQ(run("dpkg-deb -x " + shell_quote(packages.at(package).string()) + " " +
                      shell_quote(unpacked.string()))
                      .status,
                  0);
    }
    for (const auto& program : programs) {
        if (!built(program)) continue;
        EXPECT_FALSE(has_symbols(unpacked / "usr/bin" / program)) << program;
    }
    EXPECT_FALSE(has_symbols(unpacked / "usr/lib/libduvo.so.1.2.0"));

    // Debian's own checker finds neither error nor warning in them (notes may stay).
    if (run("command -v lintian >/dev/null").status != 0) {
        GTEST_SKIP() << "lintian is not installed (scripts/common.sh installs it)";
    }
    for (const auto& [name, file] : packages) {
        auto checked = run("lintian --tag-display-limit 0 " + shell_quote(file.string()) + " 2>&1");
        for (const auto& line : lines_of(checked.output)) {
            EXPECT_NE(line.rfind("E: ", 0), 0u) << line;
            EXPECT_NE(line.rfind("W: ", 0), 0u) << line;
        }
    }
}

// Slow (the packages are made and a program is compiled): the examples against the four
// packages unpacked into one tree, as `apt install ./*.deb` puts them under /usr. Outside
// the system's /usr the dynamic linker is told where the library is; the module finds it
// by its own path.
TEST(Install, TheExamplesBuildAndRunAgainstThePackages) {
    if (cache_value("DUVO_SANITIZE") == "ON")
        GTEST_SKIP() << "the library of a sanitizer build needs its runtime in the program";
    temp_dir dir;
    const auto packages = make_packages(dir.path() / "debs");
    ASSERT_EQ(packages.size(), 4u);
    const fs::path root = dir.path() / "root";
    for (const auto& [name, file] : packages) {
        ASSERT_EQ(
            run("dpkg-deb -x " + shell_quote(file.string()) + " " + shell_quote(root.string()))
                .status,
            0);
    }
    const fs::path usr = root / "usr";
    fs::create_directory("kb");
    fs::current_path("kb");
    auto made = run(shell_quote((usr / "bin/duvoinit").string()) + " tst </dev/null 2>&1");
    ASSERT_EQ(made.status, 0) << made.output;

    const std::string pkg_config =
        "PKG_CONFIG_PATH=" + shell_quote((usr / "lib" / multiarch() / "pkgconfig").string()) +
        " pkg-config";
    auto built_hello =
        run("cc -Wall -Werror " + shell_quote(std::string(DUVO_SOURCE_DIR) + "/examples/hello.c") +
            " $(" + pkg_config + " --cflags --libs duvo) -o hello 2>&1");
    ASSERT_EQ(built_hello.status, 0) << built_hello.output;
    auto said = run("LD_LIBRARY_PATH=" + shell_quote((usr / "lib").string()) +
                    " ./hello tst NOLEARN Hello 2>&1");
    EXPECT_EQ(said.output, "HI THERE!  I'M DUVO!\n> NOLEARN\n\n> Hello\nHI THERE!\n");

    if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "Debian's python3 is not installed";
    auto relayed =
        run("printf 'NOLEARN\\nHello\\n' | PYTHONPATH=" +
            shell_quote((usr / "lib/python3/dist-packages").string()) + " /usr/bin/python3 " +
            shell_quote(std::string(DUVO_SOURCE_DIR) + "/examples/relay.py") + " tst 2>&1");
    EXPECT_EQ(relayed.status, 0) << relayed.output;
    EXPECT_EQ(relayed.output, "HI THERE!  I'M DUVO!\n\nHI THERE!\nBYE.....\n");
}

TEST(Install, InstallWithStripGivesStrippedPrograms) {
    temp_dir dir;
    const fs::path bin = install_into(dir.path() / "root", "--strip") / "bin";
    for (const auto& program : programs) {
        if (!built(program)) continue;
        // The build keeps its symbols for debugging; the install leaves them out.
        EXPECT_TRUE(has_symbols(bin_dir / program)) << program;
        EXPECT_FALSE(has_symbols(bin / program)) << program;
    }
}

TEST(Install, ManPagesRenderWithoutWarningsWithinEightyColumns) {
    const std::vector<std::string> sections = {"NAME",        "SYNOPSIS", "DESCRIPTION", "FILES",
                                               "EXIT STATUS", "EXAMPLES", "SEE ALSO"};
    for (const auto& program : programs) {
        SCOPED_TRACE(program);
        const fs::path page = docs_dir / (program + ".1");
        ASSERT_TRUE(fs::exists(page));
        const std::string env = "LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 ";
        // Everything that groff warns about, not only undefined macros.
        auto warnings = run(env + "man --warnings=w -E UTF-8 -l " + shell_quote(page.string()) +
                            " 2>&1 >/dev/null");
        EXPECT_EQ(warnings.status, 0);
        EXPECT_EQ(warnings.output, "");

        auto rendered = run(env + "man -E UTF-8 -l " + shell_quote(page.string()) + " 2>/dev/null");
        ASSERT_EQ(rendered.status, 0);
        const auto lines = lines_of(rendered.output);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_LE(columns(lines[i]), 80u) << "rendered line " << i + 1 << ": " << lines[i];
        }
        for (const auto& section : sections) {
            EXPECT_NE(rendered.output.find("\n" + section + "\n"), std::string::npos)
                << "no section " << section;
        }
        // The NAME line is what whatis and apropos show.
        auto name = run("lexgrog " + shell_quote(page.string()));
        EXPECT_NE(name.output.find("\"" + program + " - "), std::string::npos) << name.output;
    }
}

TEST(Install, UsersGuideIsPlainAsciiWithinEightyColumns) {
    const std::string text = file_bytes(docs_dir / "DUVO.DOC");
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    int row = 1;
    std::size_t width = 0;
    for (unsigned char c : text) {
        if (c == '\n') {
            ++row;
            width = 0;
            continue;
        }
        EXPECT_TRUE(c >= 32 && c <= 126) << "line " << row << ": byte " << int(c);
        if (++width == 81) ADD_FAILURE() << "line " << row << " is longer than 80 columns";
    }
}
