/*
 * Lays out the configured hotkeys and step count as labelled lines, followed by a fixed
 * explanation of the wheel settings that takes nothing from the configuration.
 */
#include "help_text.hpp"

namespace camera {

std::vector<std::string> help_text(const Config& config) {
    // Labels end in a full-width colon, followed by one blank and the value.
    auto line = [](const char* label, const std::string& value) { return std::string(label) + " " + value; };
    // The order here is the order on screen, since main prints the vector front to back; the entry
    // of two blanks sets the two sections apart.
    return {
        "------ 快捷键说明 ------",
        line("先左后右快捷键：", config.hot_key_text("hot_key_left_right")),
        line("先右后左快捷键：", config.hot_key_text("hot_key_right_left")),
        line("转动次数：", config.left_right_num_text()),
        line("停止快捷键：", config.hot_key_text("hot_key_stop")),
        line("一直左转快捷键：", config.hot_key_text("hot_key_to_left")),
        line("一直右转快捷键：", config.hot_key_text("hot_key_to_right")),
        line("鼠标滚轮开始快捷键：", config.hot_key_text("hot_key_mw_start")),
        line("鼠标滚轮停止快捷键：", config.hot_key_text("hot_key_mw_stop")),
        "  ",
        "------ 配置文件说明 ------",
        "speed: 正值滚轮向上滚，负值向下滚。数值越大，滚动越快。",
        "Interval_time: 滚动间隔时间，单位毫秒",
        "cycles: 循环执行次数",
    };
}

}  // namespace camera
