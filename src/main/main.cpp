#include "main/entry.h"

int main(int argc, char** argv) { return qm::c_main(argc, argv); }
