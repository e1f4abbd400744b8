#pragma once

#include <QString>
#include <QTextStream>

class RuleSet;

// "Rules.txt" beside "Spamers.txt": in the stored work directory, else in the current folder.
QString defaultRulesPath();
// Reads and compiles a rules file; each line that does not parse is named on err and left out.
// False (with the reason on err) only when the file cannot be read.
bool loadRules(const QString &path, RuleSet *rules, QTextStream &err);

extern const char rulesHelp[];
extern const char explainHelp[];
int runRules(const QStringList &args, QTextStream &out, QTextStream &err);
int runExplain(const QStringList &args, QTextStream &out, QTextStream &err);
