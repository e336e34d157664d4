// The skin tests' fixture: a skin with its files written into a folder of the test's own.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/skin/ffs_fixture.h"
#include "tests/skin/skin_fixture.h"

using skintest::SkinFixture;
using skintest::TestWindow;

struct Skins : SkinFixture {
  // Children names of a control, in order, as "a,b,c".
  static std::string ChildNames(ControlStruct *control) {
    std::string names;
    for (auto *c = Linked_First(ControlStruct, &control->Children); c != nullptr; c = c->Next) {
      names += (names.empty() ? "" : ",") + std::string(c->Name);
    }
    return names;
  }
  // Creates a dialog and describes it: "X,Y,W,H[children]", or "failed".
  std::string Describe(const char *name) {
    ControlStruct *control = nullptr;
    if (!Skin_CreateControl(Skin, name, &control)) return "failed";
    std::string text = std::to_string(control->X) + "," + std::to_string(control->Y) + "," +
                       std::to_string(control->Width) + "," + std::to_string(control->Height) + "[" +
                       ChildNames(control) + "]";
    Control_Dispose(control);
    Control_Release(&control);
    return text;
  }
  std::string Variable(const char *name) {
    PropertyStruct *p = nullptr;
    Property_Create(&p);
    std::string text = XMLScript_GetVariable(Skin->Script, name, p) && p->Type == PROPERTY_TYPESTRING ? p->Value.String : "none";
    Property_Destroy(&p);
    return text;
  }
};

inline std::string App(const std::string &inside) { return "<?xml version=\"1.0\"?>\n<Application>" + inside + "</Application>"; }
inline std::string Dialog(const std::string &inside) { return "<Dialog>" + inside + "</Dialog>"; }
inline std::string Main(const std::string &inside) { return "<Control Type=\"Dialog\" Name=\"Main\">" + inside + "</Control>"; }
inline std::string Child(const char *name) { return std::string("<Control Type=\"Panel\" Name=\"") + name + "\"/>"; }
// A script that appends a letter to the variable "trace".
inline std::string Script(const char *name, const char *letter) {
  return std::string("<Script Name=\"") + name +
         "\"><SetVar><String>trace</String><Concat><GetVar><String>trace</String></GetVar><String>" + letter +
         "</String></Concat></SetVar></Script>";
}
