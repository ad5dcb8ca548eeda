// Boost.URL compiled into the static build, which has no prebuilt library of it.
#include <boost/url/src.hpp>
