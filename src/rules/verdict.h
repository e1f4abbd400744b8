#pragma once

#include "headerblock.h"

#include <optional>

// A condition's answer. Unknown: the header could not tell (a field that does not parse, a
// regular expression that reached its bound, a size not known); it never deletes.
enum class Truth
{
    False,
    True,
    Unknown
};

// What the provider's spam filter stamped on the message. Of each field only the topmost counts:
// the provider adds its own above whatever the message brought with it.
//  - flagged: "X-Spam-Flag: YES", "X-Spam-Status: Yes, ..." (SpamAssassin), "X-Spam: Yes"
//    (rspamd), or "X-Rspamd-Action" naming an action taken on spam ("add header",
//    "rewrite subject", "reject"); values compared without case;
//  - score: the "score=" (or "hits=") of X-Spam-Status, else the first number of X-Spam-Score,
//    else of X-Rspamd-Score; unreadable when the field that gives it holds no number;
//  - scl: X-MS-Exchange-Organization-SCL, a whole number (-1 to 9); unreadable likewise.
struct ProviderVerdict
{
    bool flagged = false;
    std::optional<double> score;
    bool scoreUnreadable = false;
    std::optional<int> scl;
    bool sclUnreadable = false;

    static ProviderVerdict read(const HeaderBlock &block);
};
