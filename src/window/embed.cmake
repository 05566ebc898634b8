# Writes a C++ source whose function NAME returns the bytes of INPUT:
#   cmake -DINPUT=file -DOUTPUT=file.cpp -DNAME=function -P embed.cmake
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# A line break after every 16th byte keeps the generated file friendly to editors.
set(b "0x[0-9a-f][0-9a-f],")
string(REGEX REPLACE "(${b}${b}${b}${b}${b}${b}${b}${b}${b}${b}${b}${b}${b}${b}${b}${b})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT}; do not edit.\n"
  "#include \"window/embedded.h\"\n\n"
  "namespace karvelo::window::embedded {\n\n"
  "namespace {\nconst unsigned char data[] = {\n${bytes}\n};\n}  // namespace\n\n"
  "std::span<const unsigned char> ${NAME}() { return {data, sizeof data}; }\n\n"
  "}  // namespace karvelo::window::embedded\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
