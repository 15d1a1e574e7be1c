// Asio and Beast are compiled once, here; every user of nolt_http compiles with the
// *_SEPARATE_COMPILATION macros and links these definitions.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
