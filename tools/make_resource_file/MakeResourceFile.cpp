// make_resource_file: writes the application's resource file (Tessarin.Vqr) with its global
// section and its application GUID, from defaults that fit the service and a few options.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/ResourceFile.h"
#include "catalog/SystemCatalog.h"
#include "runtime/Application.h"
#include "runtime/StringUtils.h"

namespace {

constexpr std::string_view cToolName = "make_resource_file";
constexpr std::string_view cDefaultGUID = "{5C0E7A1D-3B94-4F62-9A8E-71D2C4B6E053}";

constexpr std::string_view cUsage =
    "usage: make_resource_file --output PATH [options]\n"
    "  --output PATH               the resource file to write (required)\n"
    "  --title TEXT                application title (default \"Tessarin\")\n"
    "  --charset NAME              browser character set (default \"utf-8\")\n"
    "  --host-kind KIND            0 standalone, 1 velder-plugin, 2 iis-plugin, 3 apache-plugin\n"
    "                              (default 1, the framework's plug-in host)\n"
    "  --compression on|off        compress responses (default on)\n"
    "  --published-base-url TEXT   published base URL (default \"tessarin\")\n"
    "  --compiler-version TEXT     compiler description shown on error pages\n"
    "  --guid GUID                 application GUID, {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}\n"
    "                              in upper case (default {5C0E7A1D-3B94-4F62-9A8E-71D2C4B6E053})\n"
    "  --version                   print the version and exit\n"
    "  --help                      show this text\n";

// Marks command-line errors. main catches it before std::exception, so it can print the usage text
// and exit with 2 instead of 1.
class EUsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Holds the parsed command line. GUID starts as the default and is checked only after every option
// is read, so the default goes through the same check as a given value.
struct TOptions {
  std::string Output;
  std::string GUID{cDefaultGUID};
  TGlobalCatalogSection Section;
};

// A number is accepted only when it lies between xtStandAlone and xtApachePlugin inclusive;
// otherwise the text must match one of the four names. For example, "2" gives 2 directly,
// "iis-plugin" gives xtIISPlugin by name, and "7" or "plugin" throws a usage error.
int32_t ParseHostKind(std::string_view AText) {
  static const std::vector<std::pair<std::string_view, TQuappType>> cNames = {
      {"standalone", xtStandAlone}, {"velder-plugin", xtVelderPlugin},
      {"iis-plugin", xtIISPlugin},  {"apache-plugin", xtApachePlugin}};
  if (auto number = TryStrToInt(AText); number && *number >= xtStandAlone && *number <= xtApachePlugin) return *number;
  for (const auto& [name, kind] : cNames)
    if (SameText(name, AText)) return kind;
  throw EUsageError(
      "--host-kind must be 0, 1, 2, 3 or one of standalone, velder-plugin, iis-plugin, apache-plugin; got \"" +
      std::string(AText) + "\"");
}

// "yes" gives true, "off" gives false, and anything outside both lists, such as "maybe", throws
// with the option's name in the message.
bool ParseSwitch(std::string_view AOption, std::string_view AText) {
  for (std::string_view on : {"on", "1", "true", "yes"})
    if (SameText(on, AText)) return true;
  for (std::string_view off : {"off", "0", "false", "no"})
    if (SameText(off, AText)) return false;
  throw EUsageError(std::string(AOption) + " must be on or off; got \"" + std::string(AText) + "\"");
}

// Only 0-9 and A-F count, so a GUID written with lower-case letters fails IsGUIDText.
bool IsUpperHexDigit(char AChar) { return (AChar >= '0' && AChar <= '9') || (AChar >= 'A' && AChar <= 'F'); }

// {8-4-4-4-12} upper-case hexadecimal digits with the braces.
bool IsGUIDText(std::string_view AText) {
  // Each 'X' position must hold an upper-case hexadecimal digit and every other position must
  // equal the pattern's own character. This fixes the length at 38 and fixes where the braces and
  // dashes go.
  constexpr std::string_view cPattern = "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}";
  if (AText.size() != cPattern.size()) return false;
  for (size_t i = 0; i < cPattern.size(); ++i)
    if (cPattern[i] == 'X' ? !IsUpperHexDigit(AText[i]) : AText[i] != cPattern[i]) return false;
  return true;
}

// The values the service's resource file starts from; options change some of them.
TGlobalCatalogSection DefaultSection() {
  TGlobalCatalogSection section;
  section.QuappTitle = GetApplicationName();
  section.QuappBrowserCharSet = "utf-8";
  section.QuappType = xtVelderPlugin;
  section.UseCompression = true;
  section.PublishedBaseURL = "tessarin";
  section.RequiresVQD = false;  // the service opens its own database at start
  return section;
}

// --help and --version act where they appear and exit at once, so any arguments after them are
// never checked. Every other option takes the next argument as its value before its name is looked
// up. So "--bogus x" reports an unknown option, while a trailing "--bogus" reports a missing
// value.
TOptions ParseOptions(int AArgc, char** AArgv) {
  TOptions options;
  options.Section = DefaultSection();
  for (int i = 1; i < AArgc; ++i) {
    const std::string_view option = AArgv[i];
    if (option == "--help" || option == "-h") {
      std::cout << cUsage;
      std::exit(EXIT_SUCCESS);
    }
    if (option == "--version") {
      std::cout << "make_resource_file " << GetApplicationVersion() << "\n";
      std::exit(EXIT_SUCCESS);
    }
    if (i + 1 >= AArgc) throw EUsageError("missing value after " + std::string(option));
    const std::string value = AArgv[++i];
    if (option == "--output") options.Output = value;
    else if (option == "--title") options.Section.QuappTitle = value;
    else if (option == "--charset") options.Section.QuappBrowserCharSet = value;
    else if (option == "--host-kind") options.Section.QuappType = ParseHostKind(value);
    else if (option == "--compression") options.Section.UseCompression = ParseSwitch(option, value);
    else if (option == "--published-base-url") options.Section.PublishedBaseURL = value;
    else if (option == "--compiler-version") options.Section.CompilerVersion = value;
    else if (option == "--guid") options.GUID = value;
    else throw EUsageError("unknown option " + std::string(option));
  }
  // These checks come after the loop, so option order does not matter; a repeated option keeps its
  // last value.
  if (options.Output.empty()) throw EUsageError("--output PATH is required");
  if (!IsGUIDText(options.GUID))
    throw EUsageError("--guid must look like {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX} in upper case; got \"" +
                      options.GUID + "\"");
  return options;
}

// Writes next to the target and renames, so a reader never sees half a file.
void WriteFileAtomically(const std::string& AFileName, const std::string& AContent) {
  // The temporary file sits beside the target, so the rename stays within one directory. A ".tmp"
  // file left from an earlier run is truncated.
  const std::string temporary = AFileName + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(AContent.data(), static_cast<std::streamsize>(AContent.size()));
    // Closing before the stream check makes a failed final flush count as a write failure.
    out.close();
    if (!out) throw std::runtime_error("cannot write \"" + temporary + "\"");
  }
  std::error_code error;
  // std::filesystem::rename replaces a file already at the target, so the old resource file is
  // swapped for the new one by this single call.
  std::filesystem::rename(temporary, AFileName, error);
  if (error) {
    // The error_code overload keeps a failed cleanup from throwing over this function's own
    // message.
    std::filesystem::remove(temporary, error);
    throw std::runtime_error("cannot write \"" + AFileName + "\"");
  }
}

}  // namespace

// The exit status is 0 on success, 2 for a usage error (printed with the usage text), and
// EXIT_FAILURE for any other error, such as an output that cannot be written or a failure while
// composing the file.
int main(int argc, char** argv) {
  try {
    const TOptions options = ParseOptions(argc, argv);
    WriteFileAtomically(options.Output, ComposeApplicationResourceFile(options.Section, options.GUID));
    return EXIT_SUCCESS;
  } catch (const EUsageError& E) {
    std::cerr << cToolName << ": " << E.what() << "\n" << cUsage;
    return 2;
  } catch (const std::exception& E) {
    std::cerr << cToolName << ": " << E.what() << "\n";
    return EXIT_FAILURE;
  }
}
