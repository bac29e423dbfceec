#include "Sonaric/Core/Error.hpp"
