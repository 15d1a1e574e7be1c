// Boost.JSON compiled into the fuzz target itself.
#include <boost/json/src.hpp>
