#include "support/qt_test_main.h"

vz::shell::QtShell* g_shell = nullptr;

int main(int argc, char** argv) { return vz::test::run_tests_in_shell(argc, argv, g_shell); }
