// The one translation unit that compiles Asio and Beast; every other file of
// the server library sees them as headers only (see CMakeLists.txt).
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
