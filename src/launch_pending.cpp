// Launch modes whose modules are not built yet. Each fails visibly until its module replaces it;
// the module that implements a mode deletes its entry here. Every mode has its module now.
#include "launcher.hpp"
