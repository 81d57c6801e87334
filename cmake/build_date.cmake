# Writes the program's build date into OUT: the day (UTC) of the build, or
# of SOURCE_DATE_EPOCH where that is set, as a reproducible build wants it.
# The build runs it whenever a library of the program or main.cpp changed,
# so the date is that of the program's last link.
string(TIMESTAMP _qv_day "%Y-%m-%d" UTC)
file(WRITE "${OUT}" "// Written by the build (cmake/build_date.cmake).\n#include \"foundation/release.h\"\n\n"
                    "namespace qv {\nconst char kBuildDate[] = \"${_qv_day}\";\n}  // namespace qv\n")
