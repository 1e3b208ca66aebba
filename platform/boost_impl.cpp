// Boost.JSON and Boost.URL compiled into this library, so that every build
// (sanitizers included) uses them built with its own flags.
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
