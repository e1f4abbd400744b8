#pragma once

#include <QString>

// The password of an account given on the command line: the first line of the file named by
// --password-file, else the environment variable QUELLMAIL_PASSWORD. Never a command-line
// argument, where every user of the machine could read it. An empty password is an error.
bool typedPassword(const QString &passwordFile, QString *password, QString *error);
