// The program's entry: main() hands argc and argv to wxEntry; the factory
// checks the toolkit's build options, then creates the RanveltApp.
#include "RanveltApp.h"

wxIMPLEMENT_APP(RanveltApp);
