#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tandril {

// One known system function: the library (module) it belongs to, its 32-bit
// NID and its readable name.
struct NidRow {
  std::string module;
  std::uint32_t nid = 0;
  std::string name;
};

// A row of a list compiled into the program (no allocation at start-up).
struct NidListRow {
  std::string_view module;
  std::uint32_t nid;
  std::string_view name;
};

// The key of (module, NID): the module text, a colon and the NID as "0x" and
// eight upper-case hex digits ("IoFileMgrForUser:0x109F50BC").
std::string nid_key(std::string_view module, std::uint32_t nid);

// Readable names of the PSP's system functions, keyed by (module, NID).
// Rows are only ever added or replaced, never removed. Emulation thread only.
class NidNameTable {
 public:
  // Starts with the built-in rows.
  NidNameTable();

  // Stores the row under its key; a row already stored there is replaced.
  void add(std::string_view module, std::uint32_t nid, std::string_view name);

  // The name stored for exactly (module, NID); module names are case-sensitive.
  std::optional<std::string> find(std::string_view module, std::uint32_t nid) const;

  // A copy of every row, sorted by module (byte-wise) and then by NID.
  std::vector<NidRow> entries() const;

  std::size_t size() const { return rows_.size(); }

 private:
  std::unordered_map<std::string, NidRow> rows_;
};

// The rows the constructor adds, in order.
std::span<const NidListRow> builtin_nid_rows();

// The rows of the generated NID list (configs/nids.csv), in file order.
std::span<const NidListRow> generated_nid_rows();

// Adds every row of the generated NID list to the table, in file order.
void add_generated_nid_rows(NidNameTable& table);

}  // namespace tandril
