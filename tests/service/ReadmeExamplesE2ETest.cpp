// The README's client examples run as they are written against tessarind (embedded Firebird, local
// mode) in front of the development identity service: every fenced python, js and csharp block
// that calls the service at http://127.0.0.1:8080/tessarin, with only that address replaced by
// the test's. zeep (python3-zeep), node-soap and openapi-fetch (npm, pinned by
// tests/service/readme-clients/package-lock.json) and Mono's svcutil, mcs and mono (mono-devel)
// are the client developer's own tools. A ```text block that follows an example (after at most
// one line of prose) is what the example must print, exactly.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "service/ServiceEndToEnd.h"
#include "support/ToolRun.h"

namespace {

namespace fs = std::filesystem;

TSharedTessarindEnvironment& gEnvironment = TSharedTessarindEnvironment::Install();

const std::string cReadmeAddress = "http://127.0.0.1:8080";

std::string ReadWholeFile(const std::string& APath) {
  std::ifstream file(APath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

void WriteWholeFile(const fs::path& APath, const std::string& AText) {
  std::ofstream file(APath, std::ios::binary);
  file << AText;
}

std::string ReplaceAll(std::string AText, const std::string& AFrom, const std::string& ATo) {
  for (size_t at = 0; (at = AText.find(AFrom, at)) != std::string::npos; at += ATo.size()) AText.replace(at, AFrom.size(), ATo);
  return AText;
}

// One fenced block of the README: its language tag, its text, the line it starts on and the
// prose lines between it and the block before it.
struct TFencedBlock {
  std::string Language;
  std::string Text;
  int Line = 0;
  int ProseLinesBefore = 0;
};

std::vector<TFencedBlock> FencedBlocks(const std::string& AMarkdown) {
  std::vector<TFencedBlock> blocks;
  std::istringstream lines(AMarkdown);
  std::string line;
  int number = 0;
  int prose = 0;
  TFencedBlock* open = nullptr;
  while (std::getline(lines, line)) {
    ++number;
    if (line.starts_with("```")) {
      if (open) {
        open = nullptr;
        prose = 0;
      } else {
        blocks.push_back({line.substr(3), "", number, prose});
        open = &blocks.back();
      }
    } else if (open) {
      open->Text += line + "\n";
    } else if (!line.empty()) {
      ++prose;
    }
  }
  return blocks;
}

std::string WithoutTrailingNewlines(std::string AText) {
  while (!AText.empty() && (AText.back() == '\n' || AText.back() == '\r')) AText.pop_back();
  return AText;
}

TEST(ReadmeExamplesEndToEnd, EveryClientExampleRunsAndPrintsWhatTheReadmeSays) {
  const std::string readme = ReadWholeFile(SourceDir() + "/README.md");
  ASSERT_FALSE(readme.empty());
  const std::vector<TFencedBlock> blocks = FencedBlocks(readme);
  const std::string address = "http://127.0.0.1:" + std::to_string(gEnvironment.Service().Port());
  const fs::path work = fs::path(std::getenv("TESSARIN_BUILD_DIR") ? std::getenv("TESSARIN_BUILD_DIR") : ".") /
                        "readme-examples";
  fs::remove_all(work);
  fs::create_directories(work);
  const fs::path nodeModules = fs::path(SourceDir()) / "tests/service/readme-clients/node_modules";
  ASSERT_TRUE(fs::exists(nodeModules / "soap/package.json")) << "run scripts/install-deps.sh";

  std::map<std::string, int> ran;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const TFencedBlock& block = blocks[i];
    const bool example = block.Language == "python" || block.Language == "js" || block.Language == "csharp";
    if (!example || block.Text.find(cReadmeAddress + "/tessarin") == std::string::npos) continue;
    SCOPED_TRACE("README.md line " + std::to_string(block.Line) + " (" + block.Language + ")");
    const fs::path directory = work / ("line-" + std::to_string(block.Line));
    fs::create_directories(directory);
    const std::string text = ReplaceAll(block.Text, cReadmeAddress, address);
    size_t last = i;  // the block the printed text follows
    TToolRun run;
    if (block.Language == "python") {
      WriteWholeFile(directory / "example.py", text);
      run = RunTool("/usr/bin/python3 example.py", directory.string(), 240);
    } else if (block.Language == "js") {
      fs::create_directory_symlink(nodeModules, directory / "node_modules");
      WriteWholeFile(directory / "example.mjs", text);
      run = RunTool("node example.mjs", directory.string(), 240);
    } else {
      // The program, then the commands that generate the client, build and run it.
      ASSERT_LT(i + 1, blocks.size());
      ASSERT_EQ(blocks[i + 1].Language, "sh");
      ASSERT_EQ(blocks[i + 1].ProseLinesBefore, 0);
      last = i + 1;
      WriteWholeFile(directory / "Program.cs", text);
      WriteWholeFile(directory / "build-and-run.sh", ReplaceAll(blocks[last].Text, cReadmeAddress, address));
      run = RunTool("bash -e build-and-run.sh", directory.string(), 240);
    }
    ++ran[block.Language];
    EXPECT_EQ(run.ExitCode, 0) << run.Output;
    if (last + 1 < blocks.size() && blocks[last + 1].Language == "text" && blocks[last + 1].ProseLinesBefore <= 1) {
      EXPECT_EQ(WithoutTrailingNewlines(run.Output), WithoutTrailingNewlines(blocks[last + 1].Text));
    }
  }
  // The fault sections: zeep, node-soap and openapi-fetch, svcutil.
  EXPECT_GE(ran["python"], 1);
  EXPECT_GE(ran["js"], 2);
  EXPECT_GE(ran["csharp"], 1);
}

}  // namespace
