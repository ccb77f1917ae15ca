// Keeps an idle daemon small: of the program's and its libraries' read-only pages, only those
// it actually uses stay mapped.
#pragma once

namespace tl {

// Drops this process's mappings of read-only file pages (code and constants of the executable
// and its libraries) and turns off fault-around for them, so each page comes back only when it
// is used, not with its neighbours. Nothing is lost: the pages stay in the page cache. Call it
// once start-up is done.
void releaseUnusedFilePages();

}  // namespace tl
