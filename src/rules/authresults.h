#pragma once

#include "headerblock.h"

#include <QByteArray>
#include <QList>
#include <QString>

// One result of an Authentication-Results field (RFC 8601 2.2): the method ("spf", "dkim",
// "dmarc", ...) and its result ("pass", "fail", ...), both in lower case. The old spelling
// "hardfail" (RFC 5451) reads as "fail".
struct AuthResult
{
    QByteArray method;
    QByteArray result;
    bool operator==(const AuthResult &o) const { return method == o.method && result == o.result; }
};

struct AuthResultsField
{
    bool valid = false;    // the whole value follows the grammar; else no result of it counts
    QByteArray authservId; // as sent; empty when even the id could not be read
    QList<AuthResult> results;
    QString error; // why the field is not valid
};

// Parses a field's unfolded value by RFC 8601's grammar: authserv-id (a token or a quoted
// string), an optional version, then "; none" or resinfo items (method[/version] = result,
// an optional reason = value, property items ptype.property = value); comments and quoted
// strings anywhere CFWS may stand. Never half a field: any departure makes it invalid.
AuthResultsField parseAuthenticationResults(QByteArrayView value);

// The results the account's own provider stamped. A receiving server adds its fields at the
// top; anything further down came with the message and may be forged. So, walking down from the
// top: Authentication-Results fields before the first one count while their authserv-id equals
// `authservId` (ASCII case-insensitive); the first field naming another id (or none readable)
// ends them, and so does the first Received field after a counted one. An empty id counts
// nothing.
QList<AuthResult> trustedAuthResults(const HeaderBlock &block, QByteArrayView authservId);

// The authserv-id of the topmost Authentication-Results field, to learn an account's id from;
// empty when there is none or it cannot be read.
QByteArray topmostAuthservId(const HeaderBlock &block);
