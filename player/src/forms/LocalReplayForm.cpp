/*
 * Runs the local replay window: it builds the skin, calendar, channel list, play container and
 * zoom window, then answers their events. The constructor makes the timers and file dialogs before
 * FormCreate, which fills settings, per-channel record lists, the search objects, the layout and
 * the play container, in an order that several later steps rely on. The chosen day (SelYear,
 * SelMonth, SelDay) is shared state: a calendar pick sets it, while month and year steps run under
 * stepping_ and leave it alone. RefreshDayRecords searches that day and fills the per-channel
 * lists that the time grids and file list read. closed_ and closePending_ make a close wait for a
 * running day search or backup, and FormClose releases the owned objects in a set order.
 */
#include "LocalReplayForm.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDate>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QTimer>

#include <string>

#include "ClipCut.h"
#include "Globals.h"
#include "PlayerResources.h"
#include "Volume.h"
#include "PlayContainer.h"
#include "PlayWindow.h"
#include "globals.h"
#include "platform/dialog.h"
#include "platform/top_level_window.h"
#include "platform/window.h"
#include "settings.h"
#include "Snapshots.h"
#include "skintools.h"

// Set by the constructor and cleared by the destructor only while it still points at that form, so
// code outside the form can reach the live window.
TLocalReplayForm* LocalReplayForm = nullptr;
// Released in FormClose, just before the main program is told that the player has closed.
std::unique_ptr<platform::instance::NamedMutex> InstanceMutex;

namespace {

// Posted by NotifyMainProgram with both parameters zero.
constexpr unsigned kWmPlayerClosed = 2026;

// 0x00BBGGRR colours of the design.
QColor bgr(unsigned c) { return QColor(int(c & 0xFF), int((c >> 8) & 0xFF), int((c >> 16) & 0xFF)); }
// bgr splits 0x9E5616 into red 0x16, green 0x56 and blue 0x9E.
const QColor kCellColour = bgr(0x9E5616);
const QColor kChosenDayColour = bgr(0x512A14);
const QColor kFormColour = bgr(0xE5DED5);

// Stays invalid (a default QSize) until SetScreenSizeForTests sets it, so ScreenSize normally asks
// the primary screen.
QSize screenOverride;

// Pads to two digits with zeros, so 7 gives "07" and 12 stays "12".
QString twoDigits(int v) { return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0')); }

// A generated picture: a vertical gradient between two colours with a
// frame, for the skin's backgrounds and the buttons.
QImage gradient(QSize size, QColor top, QColor bottom, const QString& text = {}) {
    // The image is uninitialised when made, and the gradient fill below covers every pixel.
    QImage image(size, QImage::Format_RGB888);
    QPainter p(&image);
    QLinearGradient g(0, 0, 0, size.height());
    g.setColorAt(0, top);
    g.setColorAt(1, bottom);
    p.fillRect(image.rect(), g);
    p.setPen(bottom.darker(140));
    // The rect is shrunk by one pixel on the right and bottom so the frame's last row and column
    // fall inside the image.
    p.drawRect(image.rect().adjusted(0, 0, -1, -1));
    if (!text.isEmpty()) {
        p.setPen(Qt::white);
        QFont f = p.font();
        // The symbol is half the picture's height with a floor of 8 pixels: a 30-pixel button gets
        // 15, and a 12-pixel one gets 8.
        f.setPixelSize(std::max(8, size.height() / 2));
        f.setBold(true);
        p.setFont(f);
        p.drawText(image.rect(), Qt::AlignCenter, text);
    }
    return image;
}

}  // namespace

// Builds the four status-bar texts of a play window. The state text is chosen from speedStep, and
// statusChanged is cleared for any step with no text so that the caller keeps the label it already
// shows.
StatusTexts StatusTextsOf(const StatusOfWindow& w) {
    StatusTexts t;
    t.windowIndex = QStringLiteral("  ") + LoadStr(65187) + QString::number(w.number) + QStringLiteral("  ");
    // A channel of -1 gets its own text instead of a number; any other channel is shown from 1, so
    // channel 0 reads as 1.
    t.channelNum = LoadStr(65188) + (w.channel == -1 ? LoadStr(65198) : QString::number(w.channel + 1));
    QString state;
    static constexpr int kFactors[] = {2, 4, 8, 16};
    if (w.speedStep == 0) {
        state = LoadStr(65232);
    } else if (w.speedStep >= 1 && w.speedStep <= 4) {
        // Steps 1 to 4 index kFactors from zero: step 3 gives kFactors[2] = 8, and that 8 replaces
        // "%d" in the text.
        state = LoadStr(65263).replace(QLatin1String("%d"), QString::number(kFactors[w.speedStep - 1]));
    } else if (w.speedStep >= -4 && w.speedStep <= -1) {
        // Negative steps take the same table through -speedStep - 1: step -2 gives kFactors[1] =
        // 4.
        state = LoadStr(65233).replace(QLatin1String("%d"), QString::number(kFactors[-w.speedStep - 1]));
    } else if (w.speedStep == 9) {
        state = LoadStr(65206);
    } else if (w.speedStep == -9) {
        state = LoadStr(65205);
    } else {
        t.statusChanged = false;
    }
    t.status = LoadStr(65190) + state + QStringLiteral("  ");
    // The frame number is shown only while playing; a stopped window shows 0.
    t.currentFrame = LoadStr(65191) + QString::number(w.playing ? w.frame : 0) + QStringLiteral("  ");
    return t;
}

// The order of precedence is the test override, then the primary screen, then 1024 x 768 when Qt
// reports no screen.
QSize TLocalReplayForm::ScreenSize() {
    if (screenOverride.isValid()) return screenOverride;
    if (QScreen* s = QGuiApplication::primaryScreen()) return s->geometry().size();
    return {1024, 768};
}

void TLocalReplayForm::SetScreenSizeForTests(QSize size) { screenOverride = size; }

// Generates the skin's design pictures at fixed design sizes. An unknown name returns a null
// image.
QImage TLocalReplayForm::DesignPicture(const QString& name) {
    if (name == QLatin1String("ImgBack")) return gradient({746, 606}, bgr(0xE5DED5), bgr(0xC4B7A6));
    if (name == QLatin1String("ImgRightBar")) {
        // Distinct bands: the top 314 and bottom 300 rows stay, the middle
        // rows repeat on taller screens.
        QImage image = gradient({280, 769}, bgr(0xDDD2C4), bgr(0x9E5616));
        QPainter p(&image);
        // Paints 4-row bands every 8 rows from row 314 while y < 469: rows 314, 322 … 466, which
        // is 20 bands, all inside the middle part that SkinTileVertical repeats.
        for (int y = 314; y < 769 - 300; y += 8) p.fillRect(0, y, 280, 4, bgr(0xB2847C));
        return image;
    }
    if (name == QLatin1String("ImgBottomBar")) return gradient({746, 169}, bgr(0xDDD2C4), bgr(0xB2847C));
    if (name == QLatin1String("Image1")) return gradient({256, 30}, bgr(0x9E5616), bgr(0x512A14));
    return {};
}

// setupUi must run first, because every later step uses the widgets it creates.
TLocalReplayForm::TLocalReplayForm(QWidget* parent) : QWidget(parent) {
    setupUi(this);
    setWindowFlag(Qt::FramelessWindowHint);
    setWindowTitle(QStringLiteral("Kestrel"));
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, kFormColour);
    setPalette(pal);
    ::LocalReplayForm = this;
    registration_ = new platform::qt::TopLevelWindow(this);
    PlayTimer = new QTimer(this);
    PlayTimer->setInterval(500);
    ScrollTimer = new QTimer(this);
    ScrollTimer->setInterval(500);
    // The dialogs must exist before FormCreate, whose LoadLanguageTexts sets their suffix and
    // filter.
    od_File = new QFileDialog(this);
    od_File->setFileMode(QFileDialog::ExistingFiles);
    od_File->setAcceptMode(QFileDialog::AcceptOpen);
    sd_File = new QFileDialog(this);
    sd_File->setAcceptMode(QFileDialog::AcceptSave);
    // The image lists are drawn before FormCreate fills any grid or list that might use them.
    MakeImageLists();
    // Design of the grids (their drawing belongs to time mode).
    DG_Hour->setColumnCount(25);
    DG_Hour->setRowCount(33);
    DG_Min->setColumnCount(60);
    DG_Min->setRowCount(2);
    FormCreate();
}

// Runs FormClose only if a close event has not already done it, so the owned objects are torn down
// once.
TLocalReplayForm::~TLocalReplayForm() {
    if (!closed_) FormClose();
    if (::LocalReplayForm == this) ::LocalReplayForm = nullptr;
}

void TLocalReplayForm::FormCreate() {
    // 1. Form font.
    QFont f(QStringLiteral("宋体"), 9);
    setFont(f);
    // 2.
    LoadLanguageTexts();
    // 3.
    ZoomShown = false;
    // These settings are read before the widgets whose visibility depends on UseEmbed are set
    // below.
    kestrel::Settings().UseCreateTime = ReadUseCreateTime();
    kestrel::Settings().TimerbarRefresh = ReadTimerbarRefresh();
    kestrel::Settings().UseEmbed = ReadUseEmbed();
    // 4.
    SoundOn = ReadDefaultOpenSound();
    // Only one of the two sound buttons is shown at a time; the visible one reflects SoundOn.
    ImgBtn_SoundOpen->setVisible(SoundOn);
    ImgBtn_SoundClose->setVisible(!SoundOn);
    cbx_Server->setVisible(kestrel::Settings().UseEmbed);
    // 5.
    WaveVolume = std::make_unique<TVolume>();
    // 6. One hour-grid row, check flag, record list and check-list item per channel.
    const auto& channels = kestrel::ChannelList;
    // One row per channel plus one more row, kept at the same count and order as ChannelRecords
    // and clb_Channel.
    DG_Hour->setRowCount(static_cast<int>(channels.size()) + 1);
    ChannelChecked.assign(channels.size(), false);
    ChannelRecords.clear();
    clb_Channel->clear();
    for (const auto& entry : channels) {
        ChannelRecords.push_back(std::make_unique<kestrel::TRecordList>());
        auto* item = new QListWidgetItem(LoadStr(65259) + QStringLiteral(" ") +
                                         QString::number(std::stoi(entry) + 1), clb_Channel);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(Qt::Unchecked);
    }
    // 7.
    Search = std::make_unique<kestrel::TSearch>(&kestrel::ChannelList);
    SearchDate = std::make_unique<kestrel::TSearchDate>();
    SearchDate->CalendarMonth = [this] { return std::pair<int, int>(MyCalendar->Year(), MyCalendar->Month()); };
    SearchDate->RepaintCalendar = [this] { MyCalendar->update(); };
    // 8. Today.
    const auto now = kestrel::DecodeDateTime(kestrel::Today());
    const QDate today(now.year, now.month, now.day);
    TodayYear = SelYear = today.year();
    TodayMonth = SelMonth = today.month();
    TodayDay = SelDay = today.day();
    lb_Year->setText(QString::number(SelYear));
    lb_Month->setText(QString::number(SelMonth));
    lb_Day->setText(QString::number(SelDay));
    // stepping_ makes MyCalendarChange ignore the change this call reports; the month's record
    // days are then loaded explicitly on the next line.
    stepping_ = true;
    MyCalendar->SetSelectedDate(today);
    stepping_ = false;
    SearchDate->SelectMonth(SelYear, SelMonth);
    // 9.
    resize(ScreenSize());
    ArrangePanels();
    // 10.
    StretchSkinImages();
    ComputePlayArea();
    // 11. The play container reads its lock-step setting when it is made.
    auto& settings = kestrel::Settings();
    settings.CheckPerSecond = ReadCheckPerSecond();
    // The container is made only after ComputePlayArea, because its geometry is PlayAreaRect.
    Container = std::make_unique<TPlayContainer>(this, registration_->handle(), settings.CheckPerSecond,
                                                 settings.WaitTime);
    Container->setGeometry(PlayAreaRect);
    Container->raise();
    // 12.
    RefreshDayRecords();
    // 13. The zoom window and its band.
    ZoomForm = std::make_unique<TZoomForm>();
    ZoomAreaRect = std::make_unique<TAreaRect>(this);
    Container->SetZoom(ZoomAreaRect.get(), ZoomForm.get());
    // 14.
    ReadWaitTime();
    Container->WaitTime = settings.WaitTime;
    // The container's selection reaches the form as WM_WINDOWSELECTED.
    connect(registration_, &platform::qt::TopLevelWindow::messageReceived, this,
            [this](quint32 message, quint32 wParam, quint32) {
                // Messages can still arrive after FormClose has released the container and search,
                // so they are dropped once closed.
                if (closed_) return;
                if (message == kestrel::WM_WINDOWSELECTED) WMWindowSelected();
                if (message == kestrel::WM_EXITFULLSCREEN) WMExitFullScreen();
                if (message == kestrel::WM_SEEKWINDOW) WMSeekWindow(wParam);
            });
    SetupTimeGrids();
    connect(ImgBtn_ImgInImg, &TImgBtn::Click, this, &TLocalReplayForm::ImgBtn_ImgInImgClick);
    connect(ImgBtn_BurnCD, &TImgBtn::Click, this, &TLocalReplayForm::ImgBtn_BurnCDClick);
    connect(ImgBtn_SoundOpen, &TImgBtn::Click, this, &TLocalReplayForm::ImgBtn_SoundOpenClick);
    connect(ImgBtn_SoundClose, &TImgBtn::Click, this, &TLocalReplayForm::ImgBtn_SoundCloseClick);

    MyCalendar->SetDefaultColWidth(35);
    MyCalendar->SetDefaultRowHeight(18);
    connect(MyCalendar, &TDrawCalendar::DrawCellEvent, this, &TLocalReplayForm::MyCalendarDrawCell);
    connect(MyCalendar, &TDrawCalendar::Change, this, &TLocalReplayForm::MyCalendarChange);
    connect(MyCalendar, &TDrawCalendar::MouseUp, this, &TLocalReplayForm::MyCalendarMouseUp);
    connect(ImgBtn_MonthBack, &TImgBtn::Click, this, &TLocalReplayForm::ImgBtn_MonthBackClick);
    connect(ImgBtn_MonthNext, &TImgBtn::Click, this, &TLocalReplayForm::ImgBtn_MonthNextClick);
    connect(ImgBtn_Exit, &TImgBtn::Click, this, &TLocalReplayForm::ImgBtn_ExitClick);
    connect(ImgBtn_ChangeMode, &TImgBtn::Click, this, &TLocalReplayForm::ImgBtn_ChangeModeClick);
    connect(VolumeBar, &QSlider::valueChanged, this, &TLocalReplayForm::VolumeBarChanged);
    connect(cb_Normal, &QCheckBox::clicked, this, &TLocalReplayForm::cb_NormalClick);
    connect(cb_Alarm, &QCheckBox::clicked, this, &TLocalReplayForm::cb_AlarmClick);
    connect(cbx_Server, &QComboBox::activated, this, &TLocalReplayForm::cbx_ServerChange);
    connect(ud_Year, &QScrollBar::actionTriggered, this, [this](int action) {
        if (action == QAbstractSlider::SliderSingleStepSub) ud_YearClick(true);
        if (action == QAbstractSlider::SliderSingleStepAdd) ud_YearClick(false);
    });
    connect(ud_Month, &QScrollBar::actionTriggered, this, [this](int action) {
        if (action == QAbstractSlider::SliderSingleStepSub) ud_MonthClick(true);
        if (action == QAbstractSlider::SliderSingleStepAdd) ud_MonthClick(false);
    });
    // ClickFocus lets the panel take focus when MyCalendarMouseUp calls setFocus on it.
    pn_Calendar->setFocusPolicy(Qt::ClickFocus);  // takes the focus after a day click
    // The filter gives these labels and the panel click handling, and lets the calendar hide the
    // year and month editors on a press.
    for (QWidget* w : {static_cast<QWidget*>(lb_Year), static_cast<QWidget*>(lb_Month),
                       static_cast<QWidget*>(lb_Day), pn_Calendar, static_cast<QWidget*>(MyCalendar)})
        w->installEventFilter(this);
    // Called after setupUi has sized the buttons, because each picture is drawn at its button's
    // current size.
    LoadButtonPictures();
    // Runs after the pictures are loaded; ClipCut and Snapshots are made last and get the fully
    // built form.
    SetupFileMode();
    ClipCut = std::make_unique<TClipCutController>(*this);
    Snapshots = std::make_unique<TSnapshotController>(*this);
}

// Gives every listed button generated pictures: the down picture starts from the darker top
// colour, the up picture from the lighter one, and both end in the same bottom colour.
void TLocalReplayForm::LoadButtonPictures() {
    struct Face {
        TImgBtn* button;
        const char* symbol;
    } faces[] = {
        {ImgBtn_BrowsePic, "\u25A4"}, {ImgBtn_ImgInImg, "\u25A3"}, {ImgBtn_ChangeMode, "\u21C4"},
        {ImgBtn_BurnCD, "\u25CE"},    {ImgBtn_Slow, "\u00AB"},     {ImgBtn_Play, "\u25B6"},
        {ImgBtn_Pause, "\u2016"},     {ImgBtn_Stop, "\u25A0"},     {ImgBtn_Fast, "\u00BB"},
        {ImgBtn_PlayBegin, "|\u25C0"}, {ImgBtn_BackFrame, "\u25C0|"}, {ImgBtn_NextFrame, "|\u25B6"},
        {ImgBtn_PlayEnd, "\u25B6|"},  {ImgBtn_ClipBegin, "["},     {ImgBtn_ClipEnd, "]"},
        {ImgBtn_CaptureRec, "\u2702"}, {ImgBtn_CaptureClear, "\u2715"}, {ImgBtn_CaptureBMP, "\u25C9"},
        {ImgBtn_FullScreen, "\u25A1"}, {ImgBtn_SoundOpen, "\u266B"}, {ImgBtn_SoundClose, "\u2716"},
        {ImgBtn_Exit, "\u2715"},       {ImgBtn_MonthBack, "\u25C0"}, {ImgBtn_MonthNext, "\u25B6"},
        {ImgBtn_HourBack, "\u25C0"},   {ImgBtn_HourNext, "\u25B6"}, {ImgBtn_MinBack, "\u25C0"},
        {ImgBtn_MinNext, "\u25B6"},
    };
    for (const auto& f : faces) {
        // A button resized later keeps pictures of the old size.
        const QSize size = f.button->size();
        const QString symbol = QString::fromUtf8(f.symbol);
        f.button->SetPicture_Down(QPixmap::fromImage(gradient(size, bgr(0x512A14), bgr(0x9E5616), symbol)));
        f.button->SetPicture_Up(QPixmap::fromImage(gradient(size, bgr(0xB2847C), bgr(0x9E5616), symbol)));
    }
    Image1->setPixmap(QPixmap::fromImage(DesignPicture(QStringLiteral("Image1"))));
}

void TLocalReplayForm::MakeImageLists() {
    // Draws a 16 x 16 check box on a transparent pixmap, with a tick when checked; index 0 is
    // unchecked and index 1 is checked.
    auto mark = [](bool checked) {
        QPixmap p(16, 16);
        p.fill(Qt::transparent);
        QPainter painter(&p);
        painter.setPen(bgr(0x512A14));
        painter.setBrush(Qt::white);
        painter.drawRect(2, 2, 11, 11);
        if (checked) {
            painter.setPen(QPen(bgr(0x9E5616), 2));
            painter.drawLine(4, 8, 7, 11);
            painter.drawLine(7, 11, 12, 4);
        }
        return p;
    };
    ImgList_TimeBar = {mark(false), mark(true)};
    auto icon = [](QColor c, const char* symbol) {
        return QPixmap::fromImage(gradient({16, 16}, c.lighter(130), c, QString::fromUtf8(symbol)));
    };
    // Normal and alarm recordings, then the sort arrows.
    ImgList_FileType = {icon(bgr(0x9E5616), ""), icon(Qt::red, ""), icon(Qt::gray, "\u25B2"),
                        icon(Qt::gray, "\u25BC")};
    ImageList1 = {icon(bgr(0x9E5616), "\u25B6"), icon(bgr(0x9E5616), "\u2016"), icon(bgr(0x9E5616), "\u25A0")};
}

// Besides the texts, this moves widgets to x positions read from the text table, so the header
// layout can differ per language.
void TLocalReplayForm::LoadLanguageTexts() {
    for (QFileDialog* d : {od_File, sd_File}) {
        d->setDefaultSuffix(QStringLiteral("MPG"));
        d->setNameFilter(QStringLiteral("*.MPG"));
    }
    // The calendar header's layout comes from the text table too.
    struct Left {
        QWidget* w;
        int id;
    } lefts[] = {{lb_Day, 65219},   {lb_Day_Ex, 65223},  {lb_Month, 65220},
                 {lb_Month_Ex, 65225}, {lb_Year, 65221}, {lb_Year_Ex, 65227}};
    // Only x changes; each label keeps its y from the design.
    for (const auto& l : lefts) l.w->move(LoadInt(l.id), l.w->y());
    lb_Day_Ex->setText(LoadStr(65222));
    lb_Month_Ex->setText(LoadStr(65224));
    lb_Year_Ex->setText(LoadStr(65226));
    // The editors must go over their labels before the spin bars are placed, because the spin bars
    // sit one pixel right of the editors.
    Edit_Year->move(lb_Year->x(), Edit_Year->y());
    Edit_Month->move(lb_Month->x(), Edit_Month->y());
    ud_Year->move(Edit_Year->geometry().right() + 1, Edit_Year->y());
    ud_Month->move(Edit_Month->geometry().right() + 1, Edit_Month->y());

    // The two mode panels take one place of 732 x 130 (left 11, top 602 of
    // the design form): here each fills the top of its page of pgc1, which
    // lies at that place.
    for (QWidget* panel : {pn_FileMode, pn_TimeControl}) panel->setGeometry(0, 0, 732, 130);

    lv_ReplayFileList->setColumnCount(6);
    lv_ReplayFileList->setHeaderLabels({LoadStr(65259), LoadStr(65193), LoadStr(65194), LoadStr(65195),
                                        LoadStr(65196), LoadStr(65197)});
    cb_concatenation->setText(LoadStr(65186));
    lb_NormalRec->setText(LoadStr(65261) + QStringLiteral("  "));
    lb_AlarmRec->setText(LoadStr(65262) + QStringLiteral("  "));
    DG_Hour->setColumnWidth(0, 80);
    lb_Min->setText(LoadStr(65170));
    lb_Hour->setText(LoadStr(65171));

    lb_WindowIndex->setText(QStringLiteral(" ") + LoadStr(65187) + QStringLiteral("  "));
    lb_ChannelNum->setText(LoadStr(65188) + QStringLiteral("  "));
    lb_CurrentTime->setText(LoadStr(65189) + QStringLiteral("  "));
    lb_Status->setText(LoadStr(65190) + QStringLiteral("  "));
    lb_CurrentFrame->setText(LoadStr(65191) + QStringLiteral("  "));

    struct Hint {
        QWidget* w;
        int id;
    } hints[] = {
        {ImgBtn_BrowsePic, 65228}, {ImgBtn_ImgInImg, 65229},  {ImgBtn_ChangeMode, 65230}, {ImgBtn_BurnCD, 65231},
        {ImgBtn_Exit, 65185},      {ImgBtn_Play, 65200},      {ImgBtn_Pause, 65201},      {ImgBtn_Stop, 65202},
        {ImgBtn_Slow, 65203},      {ImgBtn_Fast, 65204},      {ImgBtn_PlayBegin, 65207},  {ImgBtn_PlayEnd, 65208},
        {ImgBtn_BackFrame, 65205}, {ImgBtn_NextFrame, 65206}, {ImgBtn_ClipBegin, 65209},  {ImgBtn_ClipEnd, 65210},
        {ImgBtn_CaptureRec, 65211}, {ImgBtn_CaptureClear, 65212}, {ImgBtn_CaptureBMP, 65213},
        {ImgBtn_FullScreen, 65214}, {ImgBtn_SoundOpen, 65184}, {ImgBtn_SoundClose, 65215},
        {ImgBtn_MonthBack, 65241}, {ImgBtn_MonthNext, 65242},
    };
    // Tooltips are set per widget from the table; buttons missing from it have no tooltip.
    for (const auto& h : hints) h.w->setToolTip(LoadStr(h.id));

    btn_SelectAllChannel->setText(LoadStr(65235));
    btn_SelectAllFile->setText(LoadStr(65235));
    btn_SelectNoneChannel->setText(LoadStr(65236));
    btn_SelectNoneFile->setText(LoadStr(65236));
    btn_InvertChannel->setText(LoadStr(65237));
    btn_InvertFile->setText(LoadStr(65237));
    btn_OpenFile->setText(LoadStr(65238));
    btn_ClearFile->setText(LoadStr(65239));
    btn_BackupFile->setText(LoadStr(65240));
    lb_BeginTime->setText(LoadStr(65168) + QStringLiteral("  "));
    lb_EndTime->setText(LoadStr(65169) + QStringLiteral("  "));
    lb_backuping->setText(LoadStr(65267));
    pgc1->setTabText(0, LoadStr(65171));
    pgc1->setTabText(1, LoadStr(65147));
}

// An empty text shows nothing. With no caption the application name is the title and there is no
// icon; with a caption the dialog shows the information icon.
void TLocalReplayForm::ShowInfo(const QString& text, const QString& caption) {
    if (text.isEmpty()) return;
    if (caption.isEmpty())
        platform::dialog::show({text.toStdString(), QApplication::applicationName().toStdString(),
                                platform::dialog::Icon::none});
    else
        platform::dialog::show({text.toStdString(), caption.toStdString(), platform::dialog::Icon::information});
}

void TLocalReplayForm::ReadWaitTime() { kestrel::Settings().WaitTime = ReadWaitTimeValue(); }

// Tells the main program the player has closed; a handle read as 0 posts nothing.
void TLocalReplayForm::NotifyMainProgram() {
    // A missing, empty or non-numeric handle, or a window that is gone, is
    // ignored without a word.
    if (const unsigned h = ReadMainHandle()) platform::window::postMessage(h, kWmPlayerClosed, 0, 0);
}

// The right bar is a fixed 280 wide at the right edge, and the rest of the width goes to the
// background and bottom bar. On a 1024 x 768 form: right bar at x 744, ImgBack 746 x 605, bottom
// panel at y 599 and 746 x 169, pgc1 min(740, 740) = 740 wide, exit button at y 707.
void TLocalReplayForm::ArrangePanels() {
    const int W = width(), H = height();
    pnl_right->setGeometry(W - 280, 0, 280, H);
    ImgRightBar->setGeometry(0, 0, 280, H);
    pnl_bgk->setGeometry(0, 0, W - 280, H);
    ImgBack->setGeometry(0, 0, W - 280 + 2, H - 163);
    pnl_bottom->setGeometry(0, H - 169, W - 280 + 2, 169);
    pgc1->setGeometry(5, 20, std::min(740, pnl_bottom->width() - 6), 149);
    ImgBottomBar->setGeometry(0, 0, W - 280 + 2, 169);
    ImgBtn_Exit->move(ImgBtn_Exit->x(), H - 61);
    img_PlayLogo->move(img_PlayLogo->x(), H - 53);
}

// The design pictures are made once and kept; each call scales them again to the current widget
// sizes.
void TLocalReplayForm::StretchSkinImages() {
    const QSize screen = ScreenSize();
    // designBack_ stands for all three, since they are filled together.
    if (designBack_.isNull()) {
        designBack_ = DesignPicture(QStringLiteral("ImgBack"));
        designRight_ = DesignPicture(QStringLiteral("ImgRightBar"));
        designBottom_ = DesignPicture(QStringLiteral("ImgBottomBar"));
    }
    // 1.
    QImage back(ImgBack->size(), QImage::Format_RGB888);
    back.fill(kFormColour);
    SkinStretch9(back, designBack_, back.width(), back.height());
    ImgBack->setPixmap(QPixmap::fromImage(back));
    // 2. A screen of the design height keeps the right bar's picture.
    if (screen.height() != 769) {
        // With the 769-row design picture, both branches come to the screen height: 900 gives 900
        // + 769 - 769 = 900.
        const int h = screen.height() > 768 ? screen.height() + designRight_.height() - 769 : screen.height();
        QImage right(width(), h, QImage::Format_RGB888);
        right.fill(kFormColour);
        // The top 314 and bottom 300 rows are kept, and only the rows between them are tiled to
        // fill the height.
        SkinTileVertical(right, designRight_, right.width(), right.height(), 314, 300);
        ImgRightBar->setPixmap(QPixmap::fromImage(right));
    } else {
        ImgRightBar->setPixmap(QPixmap::fromImage(designRight_));
    }
    // 3.
    QImage bottom(screen.width(), ImgBottomBar->height(), QImage::Format_RGB888);
    bottom.fill(kFormColour);
    // The bottom picture is stretched in three parts, with 645 and 10 passed as its part sizes.
    SkinStretch3(bottom, designBottom_, bottom.width(), bottom.height(), 645, 10);
    ImgBottomBar->setPixmap(QPixmap::fromImage(bottom));
}

// Only width and height are set; the rect keeps its current top-left. Example: ImgBack 746 x 605
// at top 0 has bottom 604, giving 731 x 580.
void TLocalReplayForm::ComputePlayArea() {
    PlayAreaRect.setWidth(ImgBack->width() - 15);
    PlayAreaRect.setHeight(ImgBack->geometry().bottom() + 1 - 25);
}

void TLocalReplayForm::UpdateStatusLabels() {
    // Without a selected window the labels keep whatever they last showed.
    if (!SelectedWindow) return;
    StatusOfWindow w;
    w.number = SelectedWindow->WindowNo;
    w.channel = SelectedWindow->Channel;
    w.speedStep = SelectedWindow->SpeedStep;
    w.playing = SelectedWindow->Playing;
    w.frame = w.playing ? int(SelectedWindow->GetCurrentFrame()) : 0;
    const StatusTexts t = StatusTextsOf(w);
    lb_WindowIndex->setText(t.windowIndex);
    lb_ChannelNum->setText(t.channelNum);
    // A speed step with no text leaves the status label as it was.
    if (t.statusChanged) lb_Status->setText(t.status);
    lb_CurrentFrame->setText(t.currentFrame);
}

// The logo from text 65269 is preferred over 65268; if neither file exists the logo is an empty
// pixmap.
void TLocalReplayForm::FormShow() {
    const QString folder = ProgramFolder() + QLatin1Char('/');
    QPixmap logo;
    if (QFileInfo::exists(folder + LoadStr(65269)))
        logo.load(folder + LoadStr(65269));
    else if (QFileInfo::exists(folder + LoadStr(65268)))
        logo.load(folder + LoadStr(65268));
    img_PlayLogo->setPixmap(logo);
    move(0, 0);
    pgc1->setCurrentIndex(0);
}

// closed_ is set first so message handlers and refresh code that run during the teardown stop
// early.
void TLocalReplayForm::FormClose() {
    closed_ = true;
    // The zoom band's host is cleared before the container and zoom objects go.
    if (ZoomAreaRect) ZoomAreaRect->SetHost(nullptr);
    // A cut at hand stops and leaves no partial file.
    if (ClipCut) ClipCut->Stop();
    PlayTimer->stop();
    ScrollTimer->stop();
    ChannelRecords.clear();
    SearchDate.reset();
    // Cleared before the container is released, so nothing keeps a pointer to one of its windows.
    SelectedWindow = nullptr;
    Container.reset();
    Search.reset();
    // Cleared only after Search is reset, because Search was built with a pointer to this list.
    kestrel::ChannelList.clear();
    WaveVolume.reset();
    ZoomForm.reset();
    ZoomAreaRect.reset();
    if (InstanceMutex) InstanceMutex->release();
    NotifyMainProgram();
}

void TLocalReplayForm::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // FormShow runs on the first show only; later shows after a hide do not reload the logo or
    // move the form.
    if (!shown_) {
        shown_ = true;
        FormShow();
    }
}

void TLocalReplayForm::closeEvent(QCloseEvent* event) {
    // A close after FormClose has run is not handled again.
    if (closed_) return;
    // A day walk in progress lets the user interface run; a close that
    // arrives meanwhile stops the walk and completes once it has unwound.
    if (Search && Search->InSearch()) {
        // The walk runs inside RefreshDayRecords, which sees closePending_ when it returns and
        // posts the close again.
        Search->Stop();
        closePending_ = true;
        event->ignore();
        return;
    }
    // So does a backup or whole-file copy, which is abandoned.
    if (BackupRunning()) {
        backupCancel_ = true;
        closePending_ = true;
        event->ignore();
        return;
    }
    FormClose();
    event->accept();
}

// The panels are laid out before the play area is computed, because ComputePlayArea reads
// ImgBack's new size.
void TLocalReplayForm::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    ArrangePanels();
    if (!Container) return;
    // The container follows the play area, which lays its windows out
    // again; a container covering the whole window (full screen) keeps
    // covering it.
    const bool fullScreen = Container->geometry() == QRect(QPoint(0, 0), event->oldSize());
    ComputePlayArea();
    Container->setGeometry(fullScreen ? rect() : PlayAreaRect);
}

bool TLocalReplayForm::eventFilter(QObject* watched, QEvent* event) {
    // The two bottom pages are laid out again each time one of them is resized.
    if (event->type() == QEvent::Resize && (watched == tsTimeControl || watched == tsFileMode)) ArrangeBottomPages();
    // The time grids paint themselves and take their own clicks.
    for (QTableWidget* grid : {DG_Hour, DG_Min}) {
        if (watched != grid->viewport()) continue;
        switch (event->type()) {
        case QEvent::Paint:
            // Returning true stops the table's own painting, so only PaintTimeGrid draws the
            // cells.
            PaintTimeGrid(grid);
            return true;
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick: {
            auto* e = static_cast<QMouseEvent*>(event);
            grid == DG_Hour ? DG_HourMouseDown(e->button(), e->position().toPoint())
                            : DG_MinMouseDown(e->button(), e->position().toPoint());
            return true;
        }
        case QEvent::MouseButtonRelease: {
            auto* e = static_cast<QMouseEvent*>(event);
            grid == DG_Hour ? DG_HourMouseUp(e->button(), e->position().toPoint())
                            : DG_MinMouseUp(e->button(), e->position().toPoint());
            return true;
        }
        // Moves are taken so the table does not select or scroll as the mouse drags.
        case QEvent::MouseMove:
            return true;
        case QEvent::Wheel:
            // Only the minute grid takes the wheel; in the hour grid the wheel goes on to the
            // table.
            return grid == DG_Min;
        default:
            return QWidget::eventFilter(watched, event);
        }
    }
    if (event->type() == QEvent::MouseButtonRelease) {
        // A click is handled where it happened and goes no further (a click
        // on a label must not reach the panel below it).
        if (watched == lb_Year) return lb_YearClick(), true;
        if (watched == lb_Month) return lb_MonthClick(), true;
        if (watched == lb_Day) return lb_DayClick(), true;
        if (watched == pn_Calendar) return pn_CalendarClick(), true;
    } else if (event->type() == QEvent::MouseButtonPress) {
        if (watched == MyCalendar) {
            // The press on the calendar is not taken, so the calendar still handles it.
            HideYearMonthEdits();  // MyCalendarMouseDown
        } else if (watched == lb_Year || watched == lb_Month || watched == lb_Day || watched == pn_Calendar) {
            // Taking the press makes the release, the click, come back here.
            event->accept();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void TLocalReplayForm::ImgBtn_ExitClick() { close(); }

// Toggles between time mode (Tag 0) and file mode (Tag 1). Either way the zoom closes, all play
// windows are cleared and the clip-mark selection is reset before the pages swap.
void TLocalReplayForm::ImgBtn_ChangeModeClick() {
    // The play windows and the file list join here when they land.
    if (ZoomShown) ImgBtn_ImgInImgClick();
    DG_Min->setEnabled(true);
    DG_Hour->setEnabled(true);
    if (Container) Container->Windows().Clear();
    SelectedWindow = nullptr;
    // The position bar keeps its position; its clip-mark selection goes.
    SetPlayPosSelection(0, 0);
    if (Container) Container->ArrangeWindows();
    if (ImgBtn_ChangeMode->Tag() == 1) {
        ImgBtn_ChangeMode->SetTag(0);
        if (Container) Container->FileMode = false;
        // Returning to time mode shows no selected window, so the play buttons are updated for
        // none.
        pgc1->setCurrentWidget(tsTimeControl);
        UpdatePlayButtons(nullptr);
    } else {
        ImgBtn_ChangeMode->SetTag(1);
        if (Container) Container->FileMode = true;
        pgc1->setCurrentWidget(tsFileMode);
        // The file list is filled from the records of the chosen day already in ChannelRecords.
        FillFileList();
        lv_ReplayFileList->header()->hide();
        lv_ReplayFileList->header()->show();
    }
}

// Sets both sound channels to the bar's value and passes that value on to the selected window.
void TLocalReplayForm::VolumeBarChanged(int position) {
    if (!WaveVolume) return;
    WaveVolume->SetLeft(position);
    WaveVolume->SetRight(position);
    if (SelectedWindow) SelectedWindow->SetVolume(std::uint16_t(position));
}

// Toggles the zoom window: hiding it also stops the zoom and detaches and hides the zoom band, and
// showing it keeps it above other windows.
void TLocalReplayForm::ImgBtn_ImgInImgClick() {
    if (!ZoomForm || !ZoomAreaRect) return;
    if (ZoomShown) {
        ZoomForm->StopZoom();
        ZoomForm->hide();
        ZoomAreaRect->SetHost(nullptr);
        ZoomAreaRect->SetVisible(false);
        ZoomShown = false;
    } else {
        ZoomForm->setWindowFlag(Qt::WindowStaysOnTopHint, true);
        ZoomForm->show();
        ZoomForm->update();
        ZoomShown = true;
    }
}

// The open-sound button is shown while sound is on, so clicking it turns sound off. If CloseSound
// fails, SoundOn and the buttons stay as they were.
void TLocalReplayForm::ImgBtn_SoundOpenClick() {
    if (!SelectedWindow || !SoundOn) return;
    if (!SelectedWindow->CloseSound()) return;
    SoundOn = false;
    ImgBtn_SoundOpen->setVisible(false);
    ImgBtn_SoundClose->setVisible(true);
}

void TLocalReplayForm::ImgBtn_SoundCloseClick() {
    if (!SelectedWindow || SoundOn) return;
    // SoundOn follows the result, so a failed open leaves the open-sound button hidden.
    SoundOn = SelectedWindow->OpenSound();
    ImgBtn_SoundOpen->setVisible(SoundOn);
    ImgBtn_SoundClose->setVisible(!SoundOn);
    // The volume is applied again on reopen, so the window plays at the bar's level.
    if (SoundOn) SelectedWindow->SetVolume(std::uint16_t(VolumeBar->value()));
}

void TLocalReplayForm::FormPaint() {
    if (!Container) return;
    // Each repaint of the form asks every play window to redraw its frame; null entries in the
    // list are skipped.
    for (auto* w : Container->Windows().List)
        if (w) w->RefreshFrame();
}

void TLocalReplayForm::paintEvent(QPaintEvent* event) {
    QWidget::paintEvent(event);
    FormPaint();
}

// Calendar (time mode).

void TLocalReplayForm::MyCalendarDrawCell(QPainter* painter, int col, int row, QRect rect, int) {
    const QColor window = palette().color(QPalette::Base);
    QFont f = font();
    f.setPointSize(9);
    if (row == 0) {
        static constexpr int kNames[7] = {65243, 65244, 65245, 65246, 65247, 65216, 65217};
        painter->fillRect(rect, kCellColour);
        painter->setFont(f);
        painter->setPen(window);
        const QFontMetrics fm(f);
        painter->drawText(rect.left() + LoadInt(65218), rect.top() + 3 + fm.ascent(), LoadStr(kNames[col]));
        return;
    }
    const QString text = MyCalendar->GetCellText(col, row);
    if (text.isEmpty()) return;
    const int day = text.toInt();
    const bool recorded = SearchDate && SearchDate->IndexOfDay(day) != -1;
    f.setBold(recorded);
    painter->setFont(f);
    const QFontMetrics fm(f);
    // A single digit starts 3 pixels further right than two digits.
    const int x = rect.left() + (text.size() == 1 ? 14 : 11);
    const int y = rect.top() + 2 + fm.ascent();
    // The text is written again after each disc, because every fill covers the previous text.
    auto write = [&] {
        painter->setPen(recorded ? QColor(Qt::yellow) : window);
        painter->drawText(x, y, text);
    };
    painter->fillRect(rect, kCellColour);
    write();
    painter->setRenderHint(QPainter::Antialiasing, true);
    // Today is ringed only when the chosen year and month are today's, and the comparison uses
    // SelYear and SelMonth, not the month the calendar shows.
    if (day == TodayDay && SelYear == TodayYear && SelMonth == TodayMonth) {
        painter->setPen(QPen(Qt::red, 2));
        painter->setBrush(kCellColour);
        painter->drawEllipse(rect.adjusted(1, 1, -1, -1));
        write();
    }
    // The chosen-day disc is drawn after the today ring and fills over it; it compares the day
    // number with SelDay alone.
    if (day == SelDay) {
        painter->setPen(Qt::NoPen);
        painter->setBrush(kChosenDayColour);
        painter->drawEllipse(rect.adjusted(1, 1, -1, -1));
        write();
    }
    painter->setBrush(Qt::NoBrush);
}

void TLocalReplayForm::MyCalendarChange() {
    // Month and year steps run under stepping_, so only a real day pick updates the chosen date.
    if (stepping_) return;  // month and year steps pick no day
    SelYear = MyCalendar->Year();
    SelMonth = MyCalendar->Month();
    SelDay = MyCalendar->Day();
    lb_Year->setText(QString::number(SelYear));
    lb_Month->setText(QString::number(SelMonth));
    lb_Day->setText(QString::number(SelDay));
    // Disabled while the search runs, so it takes no second pick; it is not re-enabled if the form
    // closed during the search.
    MyCalendar->setEnabled(false);
    RefreshDayRecords();
    if (!closed_) MyCalendar->setEnabled(true);
}

void TLocalReplayForm::MyCalendarMouseUp(Qt::MouseButton button, QPoint pos) {
    if (closed_) return;
    // Focus moves to the panel so the calendar gives up focus after the click.
    pn_Calendar->setFocus();
    // A month step moves the calendar's date but not the chosen day, so a
    // click on the day the calendar already holds changes nothing in the
    // calendar and reports no change: it picks that day all the same.
    if (button != Qt::LeftButton) return;
    const QPoint cell = MyCalendar->CellAt(pos);
    // Header row 0, a cell other than the calendar's current one, and blank cells are ignored.
    if (cell.y() < 1 || cell != MyCalendar->CurrentCell() || MyCalendar->GetCellText(cell.x(), cell.y()).isEmpty())
        return;
    // Example: the chosen day is month 5 day 10; after a step to month 6 the calendar holds month
    // 6 day 10 without a change, so clicking 10 reaches this line, the months differ, and the
    // change runs.
    if (MyCalendar->Year() != SelYear || MyCalendar->Month() != SelMonth || MyCalendar->Day() != SelDay)
        MyCalendarChange();
}

template <class F>
void TLocalReplayForm::StepCalendar(F&& step) {
    // Any change the calendar reports inside step is ignored by MyCalendarChange.
    stepping_ = true;
    step();
    stepping_ = false;
}

void TLocalReplayForm::HideYearMonthEdits() {
    if (Edit_Year->isVisible() || Edit_Month->isVisible()) {
        Edit_Year->hide();
        ud_Year->hide();
        Edit_Month->hide();
        ud_Month->hide();
    }
}

void TLocalReplayForm::ImgBtn_MonthBackClick() {
    HideYearMonthEdits();
    // Only the shown month changes: the month's record days are loaded for bold drawing, and the
    // chosen day stays.
    StepCalendar([this] { MyCalendar->PrevMonth(); });
    SearchDate->SelectMonth(MyCalendar->Year(), MyCalendar->Month());
    MyCalendar->update();
}

void TLocalReplayForm::ImgBtn_MonthNextClick() {
    HideYearMonthEdits();
    StepCalendar([this] { MyCalendar->NextMonth(); });
    SearchDate->SelectMonth(MyCalendar->Year(), MyCalendar->Month());
    MyCalendar->update();
}

void TLocalReplayForm::lb_YearClick() {
    HideYearMonthEdits();
    Edit_Year->setText(lb_Year->text());
    Edit_Year->show();
    ud_Year->show();
}

void TLocalReplayForm::lb_MonthClick() {
    HideYearMonthEdits();
    Edit_Month->setText(lb_Month->text());
    Edit_Month->show();
    ud_Month->show();
}

void TLocalReplayForm::lb_DayClick() { HideYearMonthEdits(); }

void TLocalReplayForm::pn_CalendarClick() { HideYearMonthEdits(); }

// Keeps the month within 1 to 12: up from 12 and down from 1 do nothing. Text that does not parse
// reads as 0, so up goes to 1 and down does nothing.
void TLocalReplayForm::ud_MonthClick(bool up) {
    const int month = Edit_Month->text().toInt();
    if (up) {
        if (month > 11) return;
        Edit_Month->setText(QString::number(month + 1));
        StepCalendar([this] { MyCalendar->NextMonth(); });
    } else {
        if (month < 2) return;
        Edit_Month->setText(QString::number(month - 1));
        StepCalendar([this] { MyCalendar->PrevMonth(); });
    }
    lb_Month->setText(Edit_Month->text());
    SearchDate->SelectMonth(MyCalendar->Year(), MyCalendar->Month());
}

// The year has no bounds; the edit and the calendar each step by one.
void TLocalReplayForm::ud_YearClick(bool up) {
    const int year = Edit_Year->text().toInt();
    Edit_Year->setText(QString::number(up ? year + 1 : year - 1));
    StepCalendar([&] { up ? MyCalendar->NextYear() : MyCalendar->PrevYear(); });
    lb_Year->setText(Edit_Year->text());
    SearchDate->SelectMonth(MyCalendar->Year(), MyCalendar->Month());
}

void TLocalReplayForm::cb_NormalClick() { RefreshDayRecords(); }

void TLocalReplayForm::cb_AlarmClick() { RefreshDayRecords(); }

// The combo box is disabled while the search runs, and re-enabled only if the form is still open.
void TLocalReplayForm::cbx_ServerChange() {
    cbx_Server->setEnabled(false);
    RefreshDayRecords();
    if (!closed_) cbx_Server->setEnabled(true);
}

// Rebuilds every channel's record list for the chosen day, filtered by the normal and alarm boxes
// and, in embed mode, by the chosen server.
void TLocalReplayForm::RefreshDayRecords() {
    if (!Search) return;
    // 1.
    if (Search->Busy) {
        const auto d = kestrel::DecodeDateTime(Search->SearchingDay);
        // The busy day is shown as year-month-day with zero padding: year 7, month 3, day 9 gives
        // 0007-03-09.
        ShowInfo(LoadStr(65271) + QStringLiteral("%1-%2-%3").arg(d.year, 4, 10, QLatin1Char('0')).arg(twoDigits(d.month), twoDigits(d.day)) +
                     QStringLiteral("\r") + LoadStr(65272),
                 LoadStr(65270));
        return;
    }
    // 2.
    for (auto& list : ChannelRecords) list->Clear();
    // 3.
    if (cb_Normal->isChecked() || cb_Alarm->isChecked()) {
        // The chosen day, which the grids and the play time use: after a
        // month step the calendar shows another month until a day is picked.
        const kestrel::TDateTime day = kestrel::EncodeDateTime(SelYear, SelMonth, SelDay);
        // 4.
        QApplication::setOverrideCursor(Qt::WaitCursor);
        // May run the user interface while it walks, and a close can arrive during it.
        Search->SearchDay(day);
        QApplication::restoreOverrideCursor();
        if (closePending_ || closed_) {
            // The window was closed during the walk: finish the close now.
            closePending_ = false;
            // Deferred to the event loop, so the close runs after this call has returned.
            QTimer::singleShot(0, this, &QWidget::close);
            return;
        }
        // 5.
        if (kestrel::Settings().UseEmbed && ServerListDay != day) {
            ServerListDay = day;
            cbx_Server->clear();
            ServerFolders = Search->ServerFolders;
            for (const auto& folder : ServerFolders) {
                QString name;
                const QString server = QString::fromStdString(folder);
                if (!ReadIniString(ServerIniPath(), QStringLiteral("server.setting.server.info-") + server,
                                   QStringLiteral("ServerName"), name) ||
                    name.isEmpty())
                    name = server;
                cbx_Server->addItem(name);
            }
            if (cbx_Server->count() > 0) cbx_Server->setCurrentIndex(0);
        }
        // 6.
        const int chosen = cbx_Server->currentIndex();
        // Record lists pair with ChannelList by position; a non-numeric entry or a channel the
        // search does not know leaves its list empty.
        for (std::size_t j = 0; j < kestrel::ChannelList.size() && j < ChannelRecords.size(); ++j) {
            int n = 0;
            try {
                n = std::stoi(kestrel::ChannelList[j]);
            } catch (...) {
                continue;
            }
            const int index = Search->IndexOfChannel(n);
            if (index < 0) continue;
            kestrel::TChannel* channel = Search->GetChannel(index);
            if (!channel) continue;
            for (int i = 0; i < channel->DayCount(); ++i) {
                kestrel::TFileInfo record;
                channel->GetDayItem(i, record);
                // CC records are kept when the normal box is checked, AC records when the alarm
                // box is checked.
                const bool wanted = (record.Type() == kestrel::RecordType::CC && cb_Normal->isChecked()) ||
                                    (record.Type() == kestrel::RecordType::AC && cb_Alarm->isChecked());
                if (!wanted) continue;
                // In embed mode, a record is kept only if its server matches the chosen combo
                // entry; with no entry chosen (-1), every record is dropped.
                if (kestrel::Settings().UseEmbed &&
                    (chosen < 0 || static_cast<std::size_t>(chosen) >= ServerFolders.size() ||
                     ServerFolders[static_cast<std::size_t>(chosen)] != record.Server))
                    continue;
                ChannelRecords[j]->Add(record);
            }
        }
    }
    // 7.
    if (Container && Container->FileMode) FillFileList();
    DG_Hour->viewport()->update();
    DG_Min->viewport()->update();
}
