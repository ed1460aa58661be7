// The interface reference (docs/*.md) against the records the engine
// declares: every field table, marked `<!-- record: Name ... -->`, must list
// exactly the fields of its records, in declaration order, with their
// aliases and defaults, and every declared record with fields must have a
// table.

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "capi/command_request.hpp"
#include "capi/command_result.hpp"
#include "capi/export_requests.hpp"
#include "capi/record_fields.hpp"

namespace talvo::capi {
namespace {

using testing::DeclaredField;
using testing::DeclaredRecords;

struct DocumentedTable {
  std::vector<DeclaredField> fields;
  std::string where;
};

std::string trim(std::string_view s) {
  const auto begin = s.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  const auto end = s.find_last_not_of(" \t");
  return std::string(s.substr(begin, end - begin + 1));
}

// The cells of a table row; a pipe escaped with a backslash stays in its cell.
std::vector<std::string> cells(std::string_view row) {
  std::vector<std::string> out;
  std::string cell;
  for (std::size_t i = 1; i < row.size(); ++i) {
    if (row[i] == '\\' && i + 1 < row.size() && row[i + 1] == '|') {
      cell += '|';
      ++i;
    } else if (row[i] == '|') {
      out.push_back(trim(cell));
      cell.clear();
    } else {
      cell += row[i];
    }
  }
  return out;
}

std::vector<std::string> backticked(std::string_view cell) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while ((at = cell.find('`', at)) != std::string_view::npos) {
    const std::size_t end = cell.find('`', at + 1);
    if (end == std::string_view::npos) break;
    out.emplace_back(cell.substr(at + 1, end - at - 1));
    at = end + 1;
  }
  return out;
}

// "required"/"always", "absent"/"optional", or a backticked JSON default.
std::string presence_of(const std::string& cell) {
  if (cell.starts_with('`')) return backticked(cell).at(0);
  const std::string word = cell.substr(0, cell.find_first_of(" :;,"));
  if (word == "required" || word == "always") return "required";
  if (word == "absent" || word == "optional") return "absent";
  return "unreadable presence: " + cell;
}

std::map<std::string, DocumentedTable, std::less<>> documented_tables(std::vector<std::string>& problems) {
  std::map<std::string, DocumentedTable, std::less<>> out;
  const std::filesystem::path docs = std::filesystem::path(TALVO_SOURCE_DIR) / "docs";
  for (const auto& entry : std::filesystem::directory_iterator(docs)) {
    if (entry.path().extension() != ".md") continue;
    std::ifstream in(entry.path());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    constexpr std::string_view kMarker = "<!-- record: ";
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (!lines[i].starts_with(kMarker)) continue;
      const std::string where = entry.path().filename().string() + ":" + std::to_string(i + 1);
      std::istringstream names(lines[i].substr(kMarker.size(), lines[i].rfind("-->") - kMarker.size()));
      std::size_t row = i + 1;
      // Header and separator, then the rows.
      if (row + 1 >= lines.size() || !lines[row].starts_with('|') || !lines[row + 1].starts_with("|---")) {
        problems.push_back(where + ": no table after the marker");
        continue;
      }
      std::vector<DeclaredField> fields;
      for (row += 2; row < lines.size() && lines[row].starts_with('|'); ++row) {
        const std::vector<std::string> c = cells(lines[row]);
        const std::vector<std::string> keys = c.empty() ? std::vector<std::string>{} : backticked(c[0]);
        if (c.size() < 4 || keys.empty()) {
          problems.push_back(where + ": unreadable row: " + lines[row]);
          continue;
        }
        fields.push_back(DeclaredField{keys[0], {keys.begin() + 1, keys.end()}, presence_of(c[2])});
      }
      for (std::string name; names >> name;) {
        if (!out.emplace(name, DocumentedTable{fields, where}).second)
          problems.push_back(where + ": " + name + " is documented twice");
      }
    }
  }
  return out;
}

std::string describe(const std::vector<DeclaredField>& fields) {
  std::string out;
  for (const DeclaredField& f : fields) {
    out += "  " + f.key;
    for (const std::string& a : f.aliases) out += " | " + a;
    out += " = " + f.presence + "\n";
  }
  return out;
}

// Everything the exports read and answer.
DeclaredRecords declared_interface() {
  DeclaredRecords declared;
  testing::collect_records<SolveRequest>(declared);
  testing::collect_records<CommandRequest>(declared);
  testing::collect_records<DriveEvolutionRequest>(declared);
  testing::collect_records<UserBasis32RegistrationRequest>(declared);
  testing::collect_records<UserBasis64RegistrationRequest>(declared);
  testing::collect_records<CommandResult>(declared);
  testing::collect_records<SolveResult>(declared);
  return declared;
}

TEST(InterfaceReference, FieldTablesMatchTheDeclaredRecords) {
  const DeclaredRecords declared = declared_interface();
  // The walk reaches every operation, every basis kind and every result kind.
  ASSERT_TRUE(declared.contains("CommandRequest::ReleaseModel"));
  ASSERT_TRUE(declared.contains("BasisRequest::User"));
  ASSERT_TRUE(declared.contains("CommandResult::Reductions"));
  ASSERT_TRUE(declared.contains("ReductionEntry"));

  std::vector<std::string> problems;
  const auto documented = documented_tables(problems);
  for (const std::string& p : problems) ADD_FAILURE() << p;

  std::size_t with_fields = 0;
  for (const auto& [name, fields] : declared) {
    if (fields.empty()) continue;  // unit variants have nothing to document
    ++with_fields;
    const auto it = documented.find(name);
    if (it == documented.end()) {
      ADD_FAILURE() << name << " declares fields but has no table:\n" << describe(fields);
      continue;
    }
    // Compared as text, so that a failure shows both lists readably.
    EXPECT_EQ(describe(it->second.fields), describe(fields)) << name << " at " << it->second.where;
  }
  for (const auto& [name, table] : documented) {
    EXPECT_TRUE(declared.contains(name) && !declared.at(name).empty())
        << table.where << ": " << name << " is documented but declares no fields";
  }
  // Every operation is among them.
  EXPECT_GE(with_fields, std::size_t{57});
}

// Every selector ("kind" values, operations, result kinds) and every string
// enumeration value appears in the reference, quoted or as code.
TEST(InterfaceReference, EnumerationValuesAreDocumented) {
  const DeclaredRecords declared = declared_interface();
  ASSERT_TRUE(declared.values.contains("release_model") && declared.values.contains("spinful_fermion") &&
              declared.values.contains("matrix_free") && declared.values.contains("ltlm") &&
              declared.values.contains("released"));
  std::string text;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(TALVO_SOURCE_DIR) / "docs")) {
    if (entry.path().extension() != ".md") continue;
    std::ifstream in(entry.path());
    text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  for (const std::string& value : declared.values) {
    EXPECT_TRUE(text.find("\"" + value + "\"") != std::string::npos ||
                text.find("`" + value + "`") != std::string::npos)
        << value << " is not in docs/";
  }
}

}  // namespace
}  // namespace talvo::capi
