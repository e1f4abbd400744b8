#include "mainwindow/tform3.h"

// The stored accounts: the default account, clean all, change, save, delete, set as default.

void TForm3::setupAccounts() {}

void TForm3::loadDefaultAccount() {}

void TForm3::cleanAllAccounts() {}

void TForm3::Changeaccount1Click() {}
void TForm3::Saveaccountdata1Click() {}
void TForm3::Deleteaccount1Click() {}
void TForm3::Setasdefault1Click() {}
void TForm3::PopupMenu4Popup() {}
