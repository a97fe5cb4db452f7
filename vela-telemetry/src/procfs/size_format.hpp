#pragma once
// Byte counts for people: "0.0 B", "1.5 KB", "1024.0 KB", "-2.0 KB".
#include <string>
#include <string_view>

namespace vela::procfs {

// Divides by 1024 while the magnitude is 1024 or more, stepping through "", K, M, G, T, P, E,
// Z; beyond Z it is Y. One decimal, rounded only after the unit is chosen (so 1048575 gives
// "1024.0 KB", not "1.0 MB").
std::string sizeof_fmt(double num, std::string_view suffix = "B");

}  // namespace vela::procfs
