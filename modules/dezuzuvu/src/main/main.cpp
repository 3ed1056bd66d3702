#include "dispatch.hpp"

int main(int argc, char** argv) { return dezuzuvu::main_entry(argc, argv); }
