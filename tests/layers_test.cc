// The layers of src/ in the order that the top CMakeLists.txt gives them in
// OST_LAYERS (passed in as OST_LAYER_ORDER, so the list exists once): no
// file under src/<layer> includes a header of a layer above it, no layer's
// CMake target links a target of a layer above it, and every folder under
// src/ is a layer. A layer in the list without a folder yet is skipped, but
// an include or a link that reaches up to it is still caught.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "util/process.h"

namespace OST {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

std::string ReadText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool IsSource(const fs::path& file) {
  static const std::vector<std::string> kExtensions = {".h", ".hpp", ".cc", ".cpp", ".c", ".inc"};
  return std::find(kExtensions.begin(), kExtensions.end(), file.extension().string()) != kExtensions.end();
}

// Each finding as "src/<file>:<line>: <what is wrong>".
std::vector<std::string> LayerViolations(const fs::path& src, const std::vector<std::string>& layers) {
  std::map<std::string, size_t> rank;
  for (size_t i = 0; i < layers.size(); ++i) rank[layers[i]] = i;
  std::vector<std::string> found;

  for (const auto& entry : fs::directory_iterator(src)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_directory() && !rank.contains(name)) found.push_back("src/" + name + ": a folder that is not a layer");
  }

  // The CMake targets each layer defines, to judge the links.
  std::map<std::string, size_t> targetRank;
  const std::regex definesTarget(R"((?:add_library|add_executable)\(\s*(ost\w*))");
  for (size_t i = 0; i < layers.size(); ++i) {
    const fs::path cmake = src / layers[i] / "CMakeLists.txt";
    if (!fs::exists(cmake)) continue;
    const std::string text = ReadText(cmake);
    for (std::sregex_iterator m(text.begin(), text.end(), definesTarget), end; m != end; ++m) {
      targetRank[(*m)[1]] = i;
    }
  }
  // A target of a layer that has no folder yet is named after its layer.
  for (size_t i = 0; i < layers.size(); ++i) targetRank.try_emplace("ost_" + layers[i], i);

  const std::regex include(R"(^\s*#\s*include\s*"([^"/]+)/[^"]*")");
  const std::regex links(R"(target_link_libraries\(([^)]*)\))");
  const std::regex ourTarget(R"(\bost_\w+)");
  for (size_t i = 0; i < layers.size(); ++i) {
    const std::string& layer = layers[i];
    const fs::path folder = src / layer;
    if (!fs::is_directory(folder)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (!entry.is_regular_file()) continue;
      const std::string where = "src/" + fs::relative(entry.path(), src).generic_string();
      if (entry.path().filename() == "CMakeLists.txt") {
        const std::string text = ReadText(entry.path());
        for (std::sregex_iterator m(text.begin(), text.end(), links), end; m != end; ++m) {
          const std::string list = (*m)[1];
          for (std::sregex_iterator t(list.begin(), list.end(), ourTarget); t != end; ++t) {
            const std::string target = t->str();
            const auto known = targetRank.find(target);
            if (known == targetRank.end()) {
              found.push_back(where + ": links " + target + ", which no layer defines");
            } else if (known->second > i) {
              found.push_back(where + ": links " + target + ", a target of " + layers[known->second] +
                              ", a layer above " + layer);
            }
          }
        }
        continue;
      }
      if (!IsSource(entry.path())) continue;
      std::ifstream in(entry.path());
      int lineNumber = 0;
      for (std::string line; std::getline(in, line);) {
        ++lineNumber;
        std::smatch m;
        if (!std::regex_search(line, m, include)) continue;
        const std::string used = m[1];
        const auto known = rank.find(used);
        const std::string place = where + ":" + std::to_string(lineNumber) + ": ";
        if (known == rank.end()) {
          found.push_back(place + "includes from " + used + "/, which is not a layer");
        } else if (known->second > i) {
          found.push_back(place + "includes from " + used + "/, a layer above " + layer);
        }
      }
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::string Lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

TEST(Layers, TheSourceTreeKeepsItsLayers) {
  const std::vector<std::string> layers = Words(OST_LAYER_ORDER);
  ASSERT_FALSE(layers.empty());
  const std::vector<std::string> found = LayerViolations(fs::path(OST_SOURCE_DIR) / "src", layers);
  EXPECT_TRUE(found.empty()) << "layer order: " << OST_LAYER_ORDER << "\n" << Lines(found);
}

// Small trees made on the spot, to show that the check catches what it must
// and lets pass what it may.
class LayerCheck : public ::testing::Test {
 protected:
  LayerCheck() { fs::create_directory(Src()); }
  fs::path Src() const { return fs::path(dir_.path()) / "src"; }
  void Write(const std::string& name, const std::string& content) {
    fs::create_directories((Src() / name).parent_path());
    dir_.WriteFile("src/" + name, content);
  }
  std::vector<std::string> Check(const std::string& order) { return LayerViolations(Src(), Words(order)); }

  testutil::TempDir dir_;
};

TEST_F(LayerCheck, IncludesOfTheSameAndLowerLayersPass) {
  Write("core/a.h", "#pragma once\n#include <vector>\n#include \"core/b.h\"\n");
  Write("fs/f.cc", "#include \"fs/f.h\"\n#include \"core/a.h\"\n#include <sodium.h>\n#include \"local.h\"\n");
  Write("fs/CMakeLists.txt", "add_library(ost_fs STATIC f.cc)\ntarget_link_libraries(ost_fs PUBLIC ost_core)\n");
  Write("core/CMakeLists.txt", "add_library(ost_core STATIC a.cc)\n");
  EXPECT_EQ(Lines(Check("core fs net")), "");
}

TEST_F(LayerCheck, AnIncludeOfAHigherLayerIsNamedWithItsLine) {
  Write("fs/sub/f.cc", "#include \"fs/f.h\"\n\n  #  include \"net/peers.h\"\n// #include \"net/x.h\" is text\n");
  Write("net/peers.h", "#pragma once\n");
  EXPECT_EQ(Lines(Check("core fs net")), "src/fs/sub/f.cc:3: includes from net/, a layer above fs\n");
}

TEST_F(LayerCheck, ALayerWithoutAFolderIsSkippedButStillRanked) {
  // remote has no folder: nothing to check in it, yet fs may not reach up to it.
  Write("fs/f.cc", "#include \"remote/proxy.h\"\n");
  Write("net/n.cc", "#include \"remote/proxy.h\"\n");
  Write("fs/CMakeLists.txt", "add_library(ost_fs STATIC f.cc)\ntarget_link_libraries(ost_fs PUBLIC ost_remote)\n");
  EXPECT_EQ(Lines(Check("core fs remote net")),
            "src/fs/CMakeLists.txt: links ost_remote, a target of remote, a layer above fs\n"
            "src/fs/f.cc:1: includes from remote/, a layer above fs\n");
}

TEST_F(LayerCheck, FoldersAndTargetsOutsideTheOrderAreReported) {
  Write("util/u.h", "#pragma once\n");
  Write("fs/f.cc", "#include \"util/u.h\"\n");
  Write("fs/CMakeLists.txt", "add_library(ost_fs STATIC f.cc)\ntarget_link_libraries(ost_fs\n  PUBLIC ost_gadget)\n");
  EXPECT_EQ(Lines(Check("core fs")),
            "src/fs/CMakeLists.txt: links ost_gadget, which no layer defines\n"
            "src/fs/f.cc:1: includes from util/, which is not a layer\n"
            "src/util: a folder that is not a layer\n");
}

TEST_F(LayerCheck, ALinkToATargetOfAHigherLayerIsCaught) {
  // front defines two targets; net may link neither.
  Write("front/CMakeLists.txt", "add_library(ost_front STATIC d.cc)\nadd_library(ost_fuse STATIC b.cc)\n");
  Write("net/CMakeLists.txt", "add_library(ost_net STATIC n.cc)\ntarget_link_libraries(ost_net PUBLIC ost_fuse)\n");
  EXPECT_EQ(Lines(Check("core net front")),
            "src/net/CMakeLists.txt: links ost_fuse, a target of front, a layer above net\n");
}

}  // namespace
}  // namespace OST
