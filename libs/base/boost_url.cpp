// Boost.URL is compiled here from the package's own sources instead of
// being linked from its static archive. One of its sources includes
// <iostream> without using it, and the stream objects it brings are
// constructed, with every locale facet, at the start of every process,
// however little of it a command uses. The streams are declared below, so
// the library compiles the same without them.
#include <istream>
#include <ostream>
#define _GLIBCXX_IOSTREAM 1
#include <boost/url/src.hpp>
