#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

class RuleSet;
class SpammerList;

// The messages of one mailbox that runs judged clean (header read, kept, no question asked),
// by their unique id (UIDL), each with the number it is expected to have in the next session.
// The memory holds under one version of everything that decides (version()); a run under
// another version judges every message again.
//
// The file is written whole, synced, and renamed over the old one, so it is the old memory or
// the new one, never half. It ends with a hash of its bytes: a file that is damaged, cut, for
// another mailbox or another version reads as no memory, so the run reads every header.
namespace JudgedMemory {

// A hash of the entries of the list in their order (trusted and blocking alike), the rules
// (action and text, in file order) and the provider's authserv-id: anything that can turn a
// verdict.
QByteArray version(const SpammerList &list, const RuleSet *rules, const QByteArray &authservId);

// unique id -> expected message number. Empty when the file is missing or anything about it
// is not exactly as written for this mailbox (host and user) and this version.
QHash<QByteArray, int> load(const QString &path, const QString &host, const QString &user,
                            const QByteArray &version);

// Replaces the memory at path (its folder is made when missing). False with *error when it
// could not be written; the old file then stays as it was.
bool save(const QString &path, const QString &host, const QString &user, const QByteArray &version,
          const QHash<QByteArray, int> &ids, QString *error);

} // namespace JudgedMemory
