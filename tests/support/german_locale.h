#pragma once
// A German locale for tests that check numbers do not follow the C
// library's locale ("2,5" for 2.5 under de_DE through printf and strtod).

#include <string>

namespace fallowmere::test {

// Switches the whole process to de_DE.UTF-8, compiling it into a private
// folder first when the machine has its source but not the compiled locale.
// False (with the reason) when neither is there.
bool useGermanLocale(std::string& why);
// Back to the "C" locale.
void useClassicLocale();

}  // namespace fallowmere::test
