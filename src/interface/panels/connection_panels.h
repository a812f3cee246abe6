#pragma once
// The body of the normal main window: the animated background, the toolbar row in its strip,
// and the connection view with its topology card, the saved PCs, the access panel, the connect
// panel and the own-number chooser. These panels draw the application object itself, so they
// are built into the program's library (src/main) although they live with the window's pieces.
// GUI thread only, once per frame.

#include <functional>
#include <optional>
#include <string>

#include "records/peer_book.h"
#include "records/update_manifest.h"
#include "updater/update_threads.h"

namespace qm {

class ClientApp;
class GuiContext;

// The whole body of the normal window, inside the central panel.
void draw_main_toolbar(GuiContext& gui, ClientApp& app);
// One row: logo, version mark, page buttons, Turbo, control status, about, update, theme.
void draw_toolbar_row(GuiContext& gui, ClientApp& app, bool wide);
// The body of the update offer's popup: "Обновить и перезапустить", enabled while no update job
// runs. A click sets the status to "Загрузка и проверка обновления…", starts the install of the
// offered release into `receiver` (dropping any receiver held) and returns true (close the popup).
bool update_panel(GuiContext& gui, std::optional<UpdateEventReceiver>& receiver, std::string& status,
                  const Release& offered, const std::function<UpdateEventReceiver(const Release&)>& start_install);
// The connection card's content, `width` points wide.
void draw_connection_view(GuiContext& gui, ClientApp& app, float width);
// The menu button "Устройства · k/n ▾" with the list of the viewers connected to this PC.
void draw_connected_count(GuiContext& gui, ClientApp& app);
// The access row: sound, view only or control, access, auto-connect, connect.
void draw_access_panel(GuiContext& gui, ClientApp& app);
// The two columns under the access row; call inside a two-column table row.
void draw_connect_panel(GuiContext& gui, ClientApp& app);
// "Выбрать номер" and its popup with the own-number chooser.
void draw_own_number_button(GuiContext& gui, ClientApp& app);

// What the saved-PC grid reports; the grid itself changes nothing.
struct SavedPeerActions {
    std::optional<SavedPeer> chosen;
    std::optional<std::string> removed;
};
void draw_saved_peers_grid(GuiContext& gui, ClientApp& app, int columns, SavedPeerActions& actions);

// ---- The panels' actions, also reached by tests ----
// The connect button: checks the typed number, derives the key from the typed password and
// connects; failures become the status line's text.
void connect_with_typed_inputs(ClientApp& app);
// Closing access: every host-side connection stopped, the host state reset, the choice saved.
void close_host_access(ClientApp& app);
// The viewer session ended by the user.
void end_viewer_session(ClientApp& app);
// The new control permission handed to the host-side sessions. Only the host connection's
// viewer may be given control; the further viewers are view only, so they only ever receive a
// revocation.
void hand_control_permission(ClientApp& app, bool allow);
// Forgets a saved PC: its presence state, its entries in the book, and saves the book.
void forget_saved_peer(ClientApp& app, const std::string& id);

}  // namespace qm
