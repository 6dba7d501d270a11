// The replay window's text table and its two look-ups.
#include "replay_text.h"

#include "platform/text.h"

namespace control {

namespace {

// Strips only space, tab, CR and LF from both ends; the result views the caller's characters, so
// it lives only as long as they do, and an all-blank input becomes empty.
std::string_view trim(std::string_view s) {
    // Other whitespace, such as a form feed or the full-width space, is kept and so takes part in
    // the comparisons below.
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

// The rows are built once, on the first call, as a function-local static whose initialisation C++
// runs only once even across threads; every caller gets the same vector by reference for the rest
// of the program. Both look-ups scan it from the top and stop at the first match, so a row placed
// earlier shadows any later row with the same key.
const std::vector<ReplayTextRow>& ReplayTextTable() {
    static const std::vector<ReplayTextRow> rows = {
    {12, 0, "，", ","},
    {12, 0, "。", "."},
    {12, 0, "！", "!"},
    {12, 0, "；", ";"},
    {12, 0, "：", ":"},
    {12, 0, "？", "?"},
    {39, 0, "星期日", "Sunday"},
    {39, 0, "星期一", "Monday"},
    {39, 0, "星期二", "Tuesday"},
    {39, 0, "星期三", "Wednesday"},
    {39, 0, "星期四", "Thursday"},
    {39, 0, "星期五", "Friday"},
    {39, 0, "星期六", "Saturday"},
    {26, 0, "确定", "OK"},
    {26, 0, "取消", "Cancel"},
    {26, 0, "警告", "Warning"},
    {26, 0, "信息", "Information"},
    {26, 0, "全选", "Select all"},
    {26, 0, "全清", "Clear all"},
    {52, 0, "数据备份", "Data Backup"},
    {52, 0, "备份到：", "Disk label:"},
    {89, 0, "剩余空间(KB)：", "Usable Disk(KB):"},
    {89, 0, "需要空间(KB)：", "Need Disk(KB):"},
    {52, 0, "空间不足", "Usable Space is not Full"},
    {78, 0, "回放本地录象", "Playback record of Local"},
    {78, 0, "回放远程录象", "Playback record of Remote"},
    {26, 0, "播放", "Play"},
    {26, 0, "暂停", "Pause"},
    {78, 0, "结束当前播放", "Stop selected channel"},
    {78, 0, "结束全部播放", "Stop all channels"},
    {52, 0, "到文件头", "Beginning"},
    {52, 0, "到文件尾", "End"},
    {39, 0, "单帧退", "Rewind Frame"},
    {39, 0, "单帧进", "Forward frame"},
    {52, 0, "慢速播放", "Slow Motion"},
    {52, 0, "快速播放", "Fast Forward"},
    {26, 0, "抓图", "Capture Image"},
    {78, 0, "设置剪辑起点", "Begin Video Cut"},
    {78, 0, "设置剪辑终点", "End Video Cut"},
    {52, 0, "视频剪辑", "Export video selection"},
    {78, 0, "清除剪辑设置", "Clear selection"},
    {52, 0, "声音开关", "Switch sound"},
    {52, 0, "音量调节", "Adjust volume"},
    {175, 0, "隐藏/显示列表，按右键可恢愎", "Hide/show list"},
    {104, 0, "全屏，按右键恢愎", "Full screen"},
    {52, 0, "备份所选", "Backup"},
    {65, 0, "退出播放器", "Exit"},
    {65, 0, "录象类型：", "File type:"},
    {52, 0, "普通录像", "Manual"},
    {52, 0, "定时录像", "Schedule"},
    {52, 0, "移动侦测", "Motion"},
    {52, 0, "报警录像", "Alarm"},
    {58, 0, "动测|报警", "Alarm/Motion"},
    {58, 0, "动测&报警", "Alarm&Motion"},
    {52, 0, "命令触发", "Command"},
    {52, 0, "预览抓帧", "Preview Image"},
    {52, 0, "回放抓帧", "Replay Image"},
    {65, 0, "通道列表：", "Channel list:"},
    {65, 0, "开始时间：", "Beginning Time:"},
    {65, 0, "结束时间：", "End Time:"},
    {78, 0, "通 道 列 表：", "Channel list:1"},
    {78, 0, "录 象 类 型：", "File type:1"},
    {78, 0, "开 始 时 间：", "Beginning Time:1"},
    {78, 0, "结 束 时 间：", "End Time:1"},
    {26, 0, "通道", "Channel"},
    {52, 0, "开始时间", "Beginning Time"},
    {52, 0, "结束时间", "End Time"},
    {52, 0, "录象类型", "File type"},
    {52, 0, "文件大小(KB)", "File Size(KB)"},
    {52, 0, "时长(s)", "The length of time(s)"},
    {78, 0, "服务器地址：", "IP Address:"},
    {78, 0, "服务器端口：", "Port:"},
    {78, 0, "用  户  名：", "User Name:"},
    {78, 0, "密      码：", "Password:"},
    {26, 0, "连接", "Connect"},
    {48, 0, "搜索录象", "Search"},
    {52, 0, "播放文件", "Play File"},
    {78, 0, "播放远程文件", "Play Rempote File"},
    {52, 0, "播放时间", "Played Time"},
    {52, 0, "播放帧数", "Played Frame"},
    {52, 0, "常速", "1X Play"},
    {52, 0, "倍快速", "X Fast"},
    {52, 0, "倍慢速", "X Slow"},
    {52, 0, "正在剪辑", "Cutting"},
    {26, 0, "失败", "Failed"},
    {78, 0, "生成目录失败", "Cannot create directory"},
    {78, 0, "视频剪辑完成", "Finish cutting recorder file"},
    {78, 0, "视频剪辑失败", "Cut recorder file failure"},
    {52, 0, "正在下载", "Downloading"},
    {104, 0, "下载录象文件完成", "Finish downloading recorder files"},
    {104, 0, "下载录象文件失败", "Download recorder files failure"},
    {65, 0, "保存文件名", "Save File Name"},
    {130, 0, "请检查输入的连接参数", "Please Check Connect Parameter"},
    {168, 0, "正在连接服务器，请稍候......", "Connecting, Please wait..."},
    {91, 0, "连接服务器失败", "Connect server failure"},
    {117, 0, "服务器没有录象通道", "No useable channel"},
    {195, 0, "正在搜索录象文件，请稍候......", "Searching, Please wait..."},
    {104, 0, "搜索录象文件失败", "Find Record File Failed"},
    {104, 0, "与服务器通讯失败", "Communicate Failed"},
    {130, 0, "从服务器接收数据完成", "Recv Data End From Server"},
    };
    return rows;
}

// Each call scans the rows one by one, trimming both the argument and each English key, and
// compares them exactly, case included. For example, "  Cancel\n" trims to "Cancel", which matches
// the row that gives "取消"; "cancel" matches no row.
std::string TranslateText(std::string_view text) {
    const auto key = trim(text);
    for (const auto& row : ReplayTextTable())
        if (trim(row.English) == key) return std::string(trim(row.Chinese));
    // With no match, the trimmed input comes back as its own string, so the caller always receives
    // text with no surrounding blanks. An empty or all-blank argument yields an empty string.
    return std::string(key);
}

// The argument is matched against the trimmed Chinese column, not the English one. For example,
// "确定" returns that row's stored width of 26 pixels.
int GetTextWidth(std::string_view text) {
    const auto t = trim(text);
    for (const auto& row : ReplayTextTable())
        if (trim(row.Chinese) == t) return row.ChineseWidth;
    // This fallback measures the untrimmed text, so surrounding blanks add to the width. In code
    // page 936 each ASCII character is one byte, so "ab " gives 3 bytes and 21 pixels.
    return 7 * static_cast<int>(platform::text::toCp936(text).size());
}

}  // namespace control
