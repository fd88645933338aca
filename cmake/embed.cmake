# Turns a file into a C++ source defining kavel::server::kWebPage.
file(READ ${INPUT} content HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${content}")
file(WRITE ${OUTPUT} "#include <string_view>\nnamespace kavel::server {\nstatic const char kWebPageBytes[] = {${bytes} 0};\nextern const std::string_view kWebPage{kWebPageBytes, sizeof(kWebPageBytes) - 1};\n}\n")
