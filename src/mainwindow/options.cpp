/*
 * Gives the option handlers and set-up methods of TForm3 empty bodies: calling them changes no
 * state, and Edit2KeyPress leaves the key it gets by reference as it was.
 */
#include "mainwindow/tform3.h"

// The option boxes: storing, validation and interlocking.

void TForm3::setupOptions() {}

void TForm3::loadOptions() {}

void TForm3::Edit2KeyPress(QObject * /*sender*/, QChar & /*key*/) {}

void TForm3::CheckBox1Click() {}
void TForm3::CheckBox2Click() {}
void TForm3::CheckBox3Click() {}
void TForm3::CheckBox4Click() {}
void TForm3::CheckBox5Click() {}
void TForm3::CheckBox6Click() {}
void TForm3::CheckBox7Click() {}
void TForm3::CheckBox8Click() {}
void TForm3::CheckBox9Click() {}
void TForm3::CheckBox10Click() {}
void TForm3::CheckBox11Click() {}

void TForm3::Uninstall1Click() {}
