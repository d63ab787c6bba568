# Turns the prelude's JavaScript source into a C byte array (cmake -P).
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" n)
math(EXPR n "${n} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
file(WRITE ${OUT}
  "/* generated from edgescript_prelude.js; do not edit */\n"
  "const char edgescript_prelude_src[] = {${body}0x00};\n"
  "const unsigned long edgescript_prelude_len = ${n};\n")
