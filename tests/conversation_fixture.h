#pragma once
// Whole runs of the conversation program without a terminal, on the fake keyboard, display,
// printer, speaker and clock. The knowledge base is made of real files in a temporary
// directory.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/turn_loop.h"
#include "host/fake_clock.h"
#include "host/fake_display.h"
#include "host/fake_keyboard.h"
#include "host/fake_printer.h"
#include "host/fake_speaker.h"
#include "host/host.h"
#include "init/initialise.h"
#include "testing/temp_dir.h"

namespace duvo::testing {

// One row of an image as 80 characters.
inline std::string row_text(const screen_image& image, int row) {
    std::string text;
    for (int column = 1; column <= screen_columns; ++column)
        text += static_cast<char>(image.cell(row, column));
    return text;
}

// One row without its trailing blanks.
inline std::string row_of(const screen_image& image, int row) {
    std::string text = row_text(image, row);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

inline std::string blanks(std::size_t n) { return std::string(n, ' '); }

// Every file of the current directory with its bytes.
inline std::map<std::string, std::string> directory_files() {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator("."))
        files[entry.path().filename().string()] = file_bytes(entry.path());
    return files;
}

// A run of the conversation program over real knowledge-base files.
struct conversation_run {
    std::optional<temp_dir> dir;  // none for a run in the directory of an earlier one
    fake_display screen;
    fake_keyboard keys;
    fake_printer paper_device;
    fake_speaker sound_device;
    fake_clock clock_device;
    printer paper = printer_of(paper_device);
    speaker sound = speaker_of(sound_device);
    wall_clock time = clock_of(clock_device);
    const file_calls* files = &real_file_calls();
    int status = -1;
    std::string data_file_problem;     // after the data-file error: the file and the reason
    std::vector<std::string> notices;  // what the base left alone, for standard error

    // A run in a fresh temporary directory, or, given false, in the current directory
    // (that of an earlier run that is still alive).
    explicit conversation_run(bool fresh_directory = true) {
        if (fresh_directory) dir.emplace();
        keys.display = &screen;
        clock_device.seconds = 12345.5;
    }

    // A fresh knowledge base, as duvoinit makes it.
    void fresh_knowledge_base(std::string_view extension = "") {
        knowledge_files made = create_knowledge_base(extension, real_file_calls());
        close_record_files(made);
    }

    // The title screen's key, then the given lines, each ended with Enter.
    void script(const std::vector<std::string>& lines) {
        if (keys.size() == 0) keys.type("x");
        for (const auto& text : lines) {
            line_starts.push_back(keys.size());
            keys.line(text);
        }
        // The wait after the last line, where the script runs out.
        line_starts.push_back(keys.size());
    }

    // Keeps the files of the directory as they were at every wait for a key, but for the
    // turn journal that a run keeps beside them.
    void keep_files() {
        keys.on_key = [this] {
            std::map<std::string, std::string> files = directory_files();
            std::erase_if(files, [](const auto& file) { return file.first.starts_with("DUVOJ"); });
            files_at_key.push_back(std::move(files));
        };
    }

    int run(std::string_view command_line = "") {
        host machine{&screen.screen, &keys.keys, &paper, &sound, &time, files};
        status = run_conversation(machine, command_line, &data_file_problem, &notices);
        return status;
    }

    const screen_image& final_screen() const { return screen.shown.back(); }
    // The screen while the program waited for key k (0 is the title screen's key).
    const screen_image& before_key(std::size_t k) const { return keys.at_key.at(k); }
    // The screen while the program waited for the first key of scripted line k; the
    // line after the last one is the wait at which the script ran out.
    const screen_image& before_line(std::size_t k) const { return before_key(line_starts.at(k)); }
    const std::map<std::string, std::string>& files_before_line(std::size_t k) const {
        return files_at_key.at(line_starts.at(k));
    }

    std::vector<std::size_t> line_starts;  // key index of the first key of each line
    std::vector<std::map<std::string, std::string>> files_at_key;
};

}  // namespace duvo::testing
