// A window that takes drops the way a file manager's does, for the drop tests: it covers the
// screen, announces XDND of the given version, and records every message of a drag into a file;
// with "accept" it takes a "text/uri-list" drop with the copy action, copies each dropped file
// into its folder and finishes accepted, with "refuse" it answers that it will not take it.
//   xdnd_target <record file> <folder> accept|refuse [version]
// The record gets "ready" once the window is shown, then lines such as "enter 5 text/uri-list",
// "position copy", "drop <uri> <uri>…", "copied <name>", "finished 1", "leave".
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

std::string record_path;

void record(const std::string& line) {
    std::ofstream out(record_path, std::ios::app);
    out << line << '\n';
}

std::string atom_name(Display* d, Atom a) {
    if (a == None) return "none";
    char* name = XGetAtomName(d, a);
    std::string text = name != nullptr ? name : "?";
    if (name != nullptr) XFree(name);
    return text;
}

std::string decode_path(const std::string& uri) {
    std::string rest = uri.rfind("file://", 0) == 0 ? uri.substr(7) : uri;
    std::string out;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == '%' && i + 2 < rest.size()) {
            out.push_back(static_cast<char>(std::stoi(rest.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(rest[i]);
        }
    }
    return out;
}

void send(Display* d, Window to, Window self, Atom type, long l1, long l2) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.display = d;
    e.xclient.window = to;
    e.xclient.message_type = type;
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(self);
    e.xclient.data.l[1] = l1;
    e.xclient.data.l[2] = l2;
    XSendEvent(d, to, False, NoEventMask, &e);
    XFlush(d);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::cerr << "usage: xdnd_target <record file> <folder> accept|refuse [version]\n";
        return 2;
    }
    record_path = argv[1];
    const std::string folder = argv[2];
    const bool accept = std::string(argv[3]) == "accept";
    const long version = argc > 4 ? std::stol(argv[4]) : 5;
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) return 1;
    const int screen = DefaultScreen(d);
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, DisplayWidth(d, screen),
                                         DisplayHeight(d, screen), 0, 0, WhitePixel(d, screen));
    XSelectInput(d, w, StructureNotifyMask);
    const Atom aware = XInternAtom(d, "XdndAware", False);
    XChangeProperty(d, w, aware, XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&version), 1);
    const Atom enter = XInternAtom(d, "XdndEnter", False), position = XInternAtom(d, "XdndPosition", False),
               status = XInternAtom(d, "XdndStatus", False), drop = XInternAtom(d, "XdndDrop", False),
               finished = XInternAtom(d, "XdndFinished", False), leave = XInternAtom(d, "XdndLeave", False),
               selection = XInternAtom(d, "XdndSelection", False), copy = XInternAtom(d, "XdndActionCopy", False),
               uri_list = XInternAtom(d, "text/uri-list", False), landed = XInternAtom(d, "XDND_TARGET_DATA", False);
    XMapWindow(d, w);
    Window source = None;
    for (;;) {
        XEvent e{};
        XNextEvent(d, &e);
        if (e.type == MapNotify) {
            record("ready");
        } else if (e.type == ClientMessage && e.xclient.message_type == enter) {
            source = static_cast<Window>(e.xclient.data.l[0]);
            std::string line = "enter " + std::to_string((e.xclient.data.l[1] >> 24) & 0xff);
            for (int i = 2; i < 5; ++i)
                if (e.xclient.data.l[i] != 0) line += " " + atom_name(d, static_cast<Atom>(e.xclient.data.l[i]));
            record(line);
        } else if (e.type == ClientMessage && e.xclient.message_type == position) {
            record("position " + atom_name(d, static_cast<Atom>(e.xclient.data.l[4])));
            send(d, source, w, status, accept ? 1 : 0, 0);
            // l[4] of a status names the action taken: copy when accepted.
        } else if (e.type == ClientMessage && e.xclient.message_type == leave) {
            record("leave");
        } else if (e.type == ClientMessage && e.xclient.message_type == drop) {
            if (!accept) {
                send(d, source, w, finished, 0, None);
                record("finished 0");
                continue;
            }
            XConvertSelection(d, selection, uri_list, landed, w, static_cast<Time>(e.xclient.data.l[2]));
            XFlush(d);
        } else if (e.type == SelectionNotify) {
            Atom type = None;
            int format = 0;
            unsigned long items = 0, after = 0;
            unsigned char* data = nullptr;
            std::string list;
            if (e.xselection.property != None &&
                XGetWindowProperty(d, w, landed, 0, 1 << 20, True, AnyPropertyType, &type, &format, &items, &after,
                                   &data) == Success &&
                data != nullptr) {
                list.assign(reinterpret_cast<const char*>(data), items);
                XFree(data);
            }
            std::string line = "drop";
            std::istringstream uris(list);
            std::vector<std::string> paths;
            for (std::string uri; std::getline(uris, uri);) {
                if (!uri.empty() && uri.back() == '\r') uri.pop_back();
                if (uri.empty()) continue;
                line += " " + uri;
                paths.push_back(decode_path(uri));
            }
            record(line);
            // As a file manager would: the files are copied where the window stands.
            for (const auto& p : paths) {
                const std::string name = p.substr(p.rfind('/') + 1);
                std::ifstream in(p, std::ios::binary);
                std::ofstream out(folder + "/" + name, std::ios::binary);
                out << in.rdbuf();
                record("copied " + name);
            }
            send(d, source, w, finished, paths.empty() ? 0 : 1, static_cast<long>(copy));
            record(std::string("finished ") + (paths.empty() ? "0" : "1"));
        }
    }
}
