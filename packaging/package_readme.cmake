# Writes the README as the package ships it (/usr/share/doc/talvox/README.md) into OUT, from the
# source tree's README.md (IN). The pictures it shows are shipped beside it as in the source tree
# (docs/*.png), so their links hold; of the two other files it links to, the licence is named
# through the package's copyright file (Debian keeps the GPL's text in
# /usr/share/common-licenses), and DEVELOPING.md, which is about the source tree, is named as text.
#   cmake -DIN=<README.md> -DOUT=<file> -P package_readme.cmake
cmake_minimum_required(VERSION 3.20)

file(READ "${IN}" text)
string(REPLACE "[LICENSE](LICENSE)" "[copyright](copyright)" text "${text}")
string(REPLACE "[docs/DEVELOPING.md](docs/DEVELOPING.md)" "`docs/DEVELOPING.md` in the source tree"
       text "${text}")
file(WRITE "${OUT}" "${text}")
