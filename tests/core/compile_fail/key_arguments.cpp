// Compiled by the tests with one CASE at a time: case 0 must compile, every
// other case must be refused by the compiler.
#include "keyboard/keyboard.hpp"

void use() {
#if CASE == 0
    keyboard::send("a");
    keyboard::send(57);
    keyboard::unhook("a");
#elif CASE == 1
    keyboard::send('a');
#elif CASE == 2
    keyboard::send(57.9);
#elif CASE == 3
    keyboard::send(true);
#elif CASE == 4
    keyboard::add_hotkey('a', [] {});
#elif CASE == 5
    keyboard::unhook('a');
#elif CASE == 6
    keyboard::send({"ctrl", 'a'});
#endif
}
