# Writes a C++ source that holds each input file as a byte array, behind
# FindResource (resources_data.h). Run in script mode:
#   cmake -DOUTPUT=<file.cpp> -DINPUTS=<file;file...> -P embed_resources.cmake
# Pure CMake, so building needs no extra tool.

set(arrays "")
set(entries "")
set(index 0)
foreach(input IN LISTS INPUTS)
  get_filename_component(name "${input}" NAME)
  file(READ "${input}" hex HEX)
  string(LENGTH "${hex}" hexLength)
  math(EXPR size "${hexLength} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # Sixteen bytes to a line keeps the generated source readable for tools
  # (CMake's regular expressions have no counted repetition).
  string(REPEAT "0x..," 16 line)
  string(REGEX REPLACE "(${line})" "\\1\n" bytes "${bytes}")
  if(size EQUAL 0)
    set(bytes "0")
  endif()
  string(APPEND arrays "// ${name}\nconst unsigned char resource${index}[] = {\n${bytes}\n};\n\n")
  string(APPEND entries "    {\"${name}\", {resource${index}, ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(source "// Generated from the files in resources/ at build time; do not edit.
#include \"resources/resources_data.h\"

namespace {
${arrays}struct TEntry {
  std::string_view name;
  std::span<const unsigned char> bytes;
};

const TEntry entries[] = {
${entries}};
}  // namespace

std::optional<std::span<const unsigned char>> FindResource(std::string_view name) {
  for (const TEntry& entry : entries) {
    if (entry.name == name) return entry.bytes;
  }
  return std::nullopt;
}
")

file(WRITE "${OUTPUT}" "${source}")
