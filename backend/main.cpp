// Server entry: rakto [--service backend|relay] [--sport SLUG] [--allow-pilot]
#include "core/app.hpp"

int main(int argc, char** argv) { return core::main_entry(argc, argv); }
