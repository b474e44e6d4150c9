/*
 * Runs the shared driver on critpost's operation table; its result is the exit status.
 */
#include "critpost.hpp"

int main(int argc, char* argv[]) { return post::Post_main(&critpost::PROGRAM, argc, argv); }
