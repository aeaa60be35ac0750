// The main window's menu shortcuts from every window of the program, and
// the termination signals, which close the main window as its close box
// does.

#include <signal.h>

#include <memory>

#include <glib-unix.h>
#include <wx/accel.h>
#include <wx/app.h>
#include <wx/dialog.h>
#include <wx/menu.h>

#include "RanveltMain.h"

namespace {

// The item of `menu` (or of its submenus) whose shortcut `key` is, or null.
wxMenuItem* ItemForKey(wxMenu* menu, const wxKeyEvent& key) {
  for (wxMenuItem* item : menu->GetMenuItems()) {
    if (item->IsSubMenu()) {
      if (wxMenuItem* inner = ItemForKey(item->GetSubMenu(), key)) return inner;
      continue;
    }
    const std::unique_ptr<wxAcceleratorEntry> accel(item->GetAccel());
    if (!accel) continue;
    // The accelerator's flags and the key's modifiers share their bits
    // (Alt 1, Ctrl 2, Shift 4).
    const int flags = accel->GetFlags() & (wxACCEL_ALT | wxACCEL_CTRL | wxACCEL_SHIFT);
    const int mods = key.GetModifiers() & (wxMOD_ALT | wxMOD_CONTROL | wxMOD_SHIFT);
    int code = accel->GetKeyCode();
    if (code >= 'a' && code <= 'z') code += 'A' - 'a';
    if (flags == mods && code == key.GetKeyCode()) return item;
  }
  return nullptr;
}

}  // namespace

void RanveltFrame::ForwardShortcut(wxKeyEvent& key) {
  key.Skip();
  auto* source = dynamic_cast<wxWindow*>(key.GetEventObject());
  wxWindow* top = source != nullptr ? wxGetTopLevelParent(source) : nullptr;
  // This window's own menus take their keys themselves; a dialog (modal:
  // the main window is disabled meanwhile) keeps its keys.
  if (top == nullptr || top == this || dynamic_cast<wxDialog*>(top) != nullptr) return;
  if (closing || !IsEnabled() || GetMenuBar() == nullptr) return;
  // Alt+F4 closes the window that has the focus, as everywhere.
  if (key.GetKeyCode() == WXK_F4 && key.GetModifiers() == wxMOD_ALT) return;
  wxMenuBar* bar = GetMenuBar();
  for (size_t i = 0; i < bar->GetMenuCount(); ++i) {
    wxMenuItem* item = ItemForKey(bar->GetMenu(i), key);
    if (item == nullptr) continue;
    key.Skip(false);
    if (!item->IsEnabled()) return;
    wxCommandEvent choose(wxEVT_MENU, item->GetId());
    choose.SetEventObject(this);
    ProcessWindowEvent(choose);
    return;
  }
}

void RanveltFrame::CloseOnSignals() {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    signalSources.push_back(g_unix_signal_add(
        signal,
        [](gpointer data) -> gboolean {
          auto* frame = static_cast<RanveltFrame*>(data);
          // As the close box: the worker stopped, a dialog of ours ended, a
          // save that runs finishes first (the loop turns only after it).
          if (!frame->closing) frame->Close(true);
          return G_SOURCE_CONTINUE;
        },
        this));
  }
}

void RanveltFrame::StopClosingOnSignals() {
  for (const unsigned source : signalSources) g_source_remove(source);
  signalSources.clear();
}
