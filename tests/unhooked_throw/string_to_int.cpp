// Calls std::stoi, whose throw points (invalid_argument, out_of_range) no
// library hook replaces: the library member that defines them defines the
// hooked ones too, so the link meets each hooked one twice.
#include <string>

int main(int argc, char** argv) { return std::stoi(argv[argc - 1]); }
