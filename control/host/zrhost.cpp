// zrhost: the browser's stand-in for the remote viewing control. It finds the
// control's library by its ProgID and class in the registry (registering it
// first on request, or the control installed with it when none is
// registered), loads it, creates the control through its class
// factory, sets the scripting safety options as a browser does, prints the
// control's events, shows it in place in a window of its own and answers the
// control's question for the page address ("IExplore") with the address and
// title given on its command line. On close it lets everything go and
// unloads the library when the library allows it.
#include <QApplication>
#include <QCommandLineParser>
#include <QFileInfo>
#include <QImage>
#include <QMainWindow>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QTimer>

#include <dlfcn.h>

#include <cstdio>
#include <optional>
#include <string>

#include "platform/com.h"
#include "platform/dde.h"
#include "platform/in_place.h"
#include "platform/message_boxes.h"
#include "platform/registry.h"
#include "platform/translations.h"

using namespace platform::com;
using platform::registry::Root;

namespace {

constexpr std::string_view kProgId = "TTarnwellZR_IE.CorvaneZRIE";

using GetClassObjectFn = Result (*)(const Guid*, const Guid*, void**);
using NoArgsFn = Result (*)();

// Prints every event the control fires.
class EventPrinter final : public Dispatch {
public:
    Result queryInterface(const Guid& which, void** out) override {
        if (!out) return result::Pointer;
        if (which == Unknown::iid || which == Dispatch::iid || (eventIid && which == *eventIid)) {
            *out = static_cast<Dispatch*>(this);
            addRef();
            return result::Ok;
        }
        *out = nullptr;
        return result::NoInterface;
    }
    std::uint32_t addRef() override { return ++refs_; }
    std::uint32_t release() override { return --refs_; }  // lives on the host's stack
    Result idOfName(std::string_view, DispId*) override { return result::UnknownName; }
    Result invoke(DispId id, Invoke, std::span<const Variant> args, Variant*) override {
        std::string name = std::to_string(id);
        if (library)
            if (const auto* events = eventIid ? library->findInterface(*eventIid) : nullptr)
                for (const auto& m : events->members)
                    if (m.id == id) name = std::string(m.name);
        std::string text = "event " + name;
        for (const auto& a : args) text += " " + a.toString();
        // Paint events come with every repaint: counted, not printed.
        if (id == 16) {
            ++paints;
            return result::Ok;
        }
        std::printf("%s\n", text.c_str());
        std::fflush(stdout);
        return result::Ok;
    }
    const TypeLibrary* library = nullptr;
    std::optional<Guid> eventIid;
    long paints = 0;

private:
    std::uint32_t refs_ = 0;
};

struct Loaded {
    void* handle = nullptr;
    GetClassObjectFn getClassObject = nullptr;
    NoArgsFn canUnloadNow = nullptr, registerServer = nullptr, unregisterServer = nullptr;

    bool open(const std::string& path) {
        handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            std::fprintf(stderr, "zrhost: cannot load %s: %s\n", path.c_str(), ::dlerror());
            return false;
        }
        getClassObject = reinterpret_cast<GetClassObjectFn>(::dlsym(handle, "DllGetClassObject"));
        canUnloadNow = reinterpret_cast<NoArgsFn>(::dlsym(handle, "DllCanUnloadNow"));
        registerServer = reinterpret_cast<NoArgsFn>(::dlsym(handle, "DllRegisterServer"));
        unregisterServer = reinterpret_cast<NoArgsFn>(::dlsym(handle, "DllUnregisterServer"));
        if (!getClassObject || !canUnloadNow || !registerServer || !unregisterServer) {
            std::fprintf(stderr, "zrhost: %s is not an in-process server\n", path.c_str());
            return false;
        }
        return true;
    }
    // Unloads only when the library says nothing of it is in use.
    void close() {
        if (!handle) return;
        if (canUnloadNow && canUnloadNow() == result::Ok) {
            ::dlclose(handle);
            std::printf("library unloaded\n");
        } else {
            std::printf("library kept loaded: still in use\n");
        }
        handle = nullptr;
    }
};

// The class and library path the registry gives for the ProgID.
std::optional<std::pair<Guid, std::string>> findServer() {
    auto reg = platform::registry::current();
    if (!reg) return std::nullopt;
    const auto clsidText = reg->readString(Root::ClassesRoot, std::string(kProgId) + "\\CLSID", "");
    if (!clsidText) return std::nullopt;
    const auto clsid = Guid::parse(*clsidText);
    if (!clsid) return std::nullopt;
    const auto path = reg->readString(Root::ClassesRoot, "CLSID\\" + clsid->toString() + "\\InprocServer32", "");
    if (!path || path->empty()) return std::nullopt;
    return std::make_pair(*clsid, *path);
}

void clickAt(QWidget* top, QPoint at) {
    QWidget* target = top->childAt(at);
    if (!target) target = top;
    const QPoint local = target->mapFrom(top, at);
    const QPointF global = target->mapToGlobal(QPointF(local));
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(local), global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(local), global, Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(target, &release);
}

// What the screen shows of the control: read back from the X server when
// there is one, else the widgets drawn onto black (as an opaque screen
// shows them).
QImage screenshot(QMainWindow& window, QWidget* site) {
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        QApplication::processEvents();
        const QPoint at = site->mapTo(&window, QPoint(0, 0));
        if (QScreen* screen = window.screen())
            return screen->grabWindow(window.winId(), at.x(), at.y(), site->width(), site->height()).toImage();
    }
    QImage image(site->size(), QImage::Format_RGB32);
    image.fill(Qt::black);
    QPainter painter(&image);
    painter.drawPixmap(0, 0, site->grab());
    return image;
}

// The control installed with this program (DVR_ZRHOST_CONTROL, relative to
// the program's folder), when it is there.
std::optional<std::string> installedControl() {
    const QString path = QCoreApplication::applicationDirPath() + QStringLiteral("/" DVR_ZRHOST_CONTROL);
    const QFileInfo info(path);
    if (!info.isFile()) return std::nullopt;
    return info.canonicalFilePath().toStdString();
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("zrhost");
    // The control's message boxes (a failed save, a full list) as the host's dialogs.
    platform::qt::installMessageBoxes();
    platform::qt::installToolkitTranslations();
    QCommandLineParser cli;
    cli.setApplicationDescription("Hosts the remote viewing control in a window, as a browser page does.");
    cli.addHelpOption();
    cli.addPositionalArgument("page", "address of the page that hosts the control (http://host:port/...)");
    cli.addOption({"register", "registers the control library FILE first", "FILE"});
    cli.addOption({"unregister", "removes the control's registration and ends"});
    cli.addOption({"title", "title of the page", "TEXT", "Remote view"});
    cli.addOption({"typelib", "prints the control's type library"});
    cli.addOption({"click", "clicks the control at X,Y after MS milliseconds (repeatable)", "X,Y,MS"});
    cli.addOption({"screenshot", "saves the window to FILE after MS milliseconds and closes", "FILE,MS"});
    cli.addOption({"quit", "closes the window after MS milliseconds", "MS"});
    cli.process(app);

    // A user who starts an installed host without registering a control
    // gets the control installed with it, registered as --register would.
    std::optional<std::string> toRegister;
    if (cli.isSet("register"))
        toRegister = cli.value("register").toStdString();
    else if (!cli.isSet("unregister") && !findServer())
        toRegister = installedControl();
    if (toRegister || cli.isSet("unregister")) {
        Loaded lib;
        const std::string path = toRegister ? *toRegister : (findServer() ? findServer()->second : std::string());
        if (path.empty()) {
            std::fprintf(stderr, "zrhost: the control is not registered\n");
            return 1;
        }
        if (!lib.open(path)) return 1;
        const Result r = toRegister ? lib.registerServer() : lib.unregisterServer();
        std::printf("%s %s: %s\n", toRegister ? "register" : "unregister", path.c_str(), describe(r).c_str());
        lib.close();
        if (failed(r)) return 1;
        if (cli.isSet("unregister")) return 0;
    }

    const auto server = findServer();
    if (!server) {
        std::fprintf(stderr, "zrhost: no class registered for %s (use --register FILE)\n", std::string(kProgId).c_str());
        return 1;
    }
    // The browser answers the control's question for its page.
    const std::string page = cli.positionalArguments().value(0).toStdString();
    const std::string title = cli.value("title").toStdString();
    auto browser = platform::dde::registerService(
        "IExplore", "WWW_GetWindowInfo", [page, title](std::string_view item) -> std::optional<std::string> {
            if (item != "0xFFFFFFFF" || page.empty()) return std::nullopt;
            return "\"" + page + "\",\"" + title + "\"";
        });

    Loaded lib;
    if (!lib.open(server->second)) return 1;
    int status = 0;
    {
        Ref<ClassFactory> factory;
        Result r = lib.getClassObject(&server->first, &ClassFactory::iid, factory.out());
        if (failed(r)) {
            std::fprintf(stderr, "zrhost: no class object: %s\n", describe(r).c_str());
            return 1;
        }
        QMainWindow window;
        window.setWindowTitle(QString::fromStdString(title));
        auto* site = new QWidget(&window);
        window.setCentralWidget(site);
        Ref<Dispatch> control;
        r = factory->createInstance(nullptr, Dispatch::iid, control.out());
        if (failed(r)) {
            std::fprintf(stderr, "zrhost: cannot create the control: %s\n", describe(r).c_str());
            return 1;
        }
        // As a browser: safe for untrusted callers on the dispatch interface,
        // safe for untrusted data.
        if (auto safety = control.query<ObjectSafety>()) {
            std::uint32_t supported = 0, enabled = 0;
            safety->setInterfaceSafetyOptions(Dispatch::iid, safety::UntrustedCaller | safety::UntrustedData,
                                              safety::UntrustedCaller | safety::UntrustedData);
            safety->getInterfaceSafetyOptions(Dispatch::iid, &supported, &enabled);
            std::printf("safety: supported %u, enabled %u\n", supported, enabled);
        }
        EventPrinter sink;
        std::uint32_t cookie = 0;
        Ref<ConnectionPoint> point;
        if (auto info = control.query<TypeInfoProvider>()) {
            sink.library = info->typeLibrary();
            if (sink.library && !sink.library->classes.empty() && sink.library->classes[0].eventInterface)
                sink.eventIid = sink.library->classes[0].eventInterface->iid;
            if (cli.isSet("typelib") && sink.library) std::printf("%s", describe(*sink.library).c_str());
        }
        if (auto container = control.query<ConnectionPointContainer>(); container && sink.eventIid) {
            if (succeeded(container->findConnectionPoint(*sink.eventIid, reinterpret_cast<ConnectionPoint**>(point.out()))))
                point->advise(&sink, &cookie);
        }
        std::int32_t width = 896, height = 644;
        if (auto inPlace = control.query<InPlaceObject>()) inPlace->getExtent(&width, &height);
        site->setFixedSize(width, height);
        r = platform::qt::activateInPlace(control.get(), site);
        if (failed(r)) {
            std::fprintf(stderr, "zrhost: the control cannot be shown: %s\n", describe(r).c_str());
            status = 1;
        } else {
            window.show();
            for (const QString& c : cli.values("click")) {
                const QStringList p = c.split(',');
                if (p.size() != 3) continue;
                const QPoint at(p[0].toInt(), p[1].toInt());
                QTimer::singleShot(p[2].toInt(), site, [site, at] { clickAt(site, at); });
            }
            if (cli.isSet("screenshot")) {
                const QStringList p = cli.value("screenshot").split(',');
                const QString file = p.value(0);
                QTimer::singleShot(p.value(1, "0").toInt(), &window, [&window, site, file] {
                    const bool saved = screenshot(window, site).save(file);
                    std::printf("screenshot %s: %s\n", file.toLocal8Bit().constData(), saved ? "saved" : "failed");
                    window.close();
                });
            }
            if (cli.isSet("quit")) QTimer::singleShot(cli.value("quit").toInt(), &window, &QMainWindow::close);
            status = QApplication::exec();
            if (auto inPlace = control.query<InPlaceObject>()) inPlace->inPlaceDeactivate();
        }
        // Release all. The sink stays connected so that it hears the
        // control's end; the control lets it go as it ends.
        point.reset();
        control.reset();
        if (sink.eventIid && cookie == 0) std::printf("events were not connected\n");
        factory.reset();
    }
    browser.reset();
    lib.close();
    return status;
}
