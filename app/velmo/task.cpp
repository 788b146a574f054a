/*
 * Makes the texts that describe the start task, without touching the system or keeping state. A
 * security identifier and two paths come in as UTF-8; TaskXML passes each through XMLEscape into a
 * fixed template. UTF16File can then turn the result into bytes that match the encoding the
 * template declares.
 */
#include "velmo/task.h"

#include <cstdint>

#include "base/strings.h"

namespace velmo::startup {

// Nothing is put between the two parts, so folder must bring its own closing backslash.
std::string TaskName(std::string_view sid, std::string_view folder) { return Cat(folder, sid); }

// One pass over the input, so the "&" of an entity just written is not escaped again. Bytes of
// multi-byte UTF-8 characters match no case and pass through unchanged.
std::string XMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string TaskXML(std::string_view sid, std::string_view command, std::string_view workDir) {
  return Cat(R"(<?xml version="1.0" encoding="UTF-16"?>
<Task version="1.2" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">
  <RegistrationInfo>
    <Author>Velmo</Author>
    <Description>Запускает Velmo с правами администратора без вопроса Windows при каждом запуске. Создано установщиком Velmo.</Description>
  </RegistrationInfo>
  <Principals>
    <Principal id="Author">
      <UserId>)", XMLEscape(sid), R"(</UserId>
      <LogonType>InteractiveToken</LogonType>
      <RunLevel>HighestAvailable</RunLevel>
    </Principal>
  </Principals>
  <Settings>
    <MultipleInstancesPolicy>Parallel</MultipleInstancesPolicy>
    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>
    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>
    <AllowHardTerminate>true</AllowHardTerminate>
    <StartWhenAvailable>false</StartWhenAvailable>
    <RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>
    <IdleSettings>
      <StopOnIdleEnd>false</StopOnIdleEnd>
      <RestartOnIdle>false</RestartOnIdle>
    </IdleSettings>
    <AllowStartOnDemand>true</AllowStartOnDemand>
    <Enabled>true</Enabled>
    <Hidden>false</Hidden>
    <RunOnlyIfIdle>false</RunOnlyIfIdle>
    <WakeToRun>false</WakeToRun>
    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>
    <Priority>4</Priority>
  </Settings>
  <Actions Context="Author">
    <Exec>
      <Command>)", XMLEscape(command), R"(</Command>
      <WorkingDirectory>)", XMLEscape(workDir), R"(</WorkingDirectory>
    </Exec>
  </Actions>
</Task>
)");
}

std::string UTF16File(std::string_view text) {
  std::string out = "\xFF\xFE";
  auto unit = [&](std::uint32_t u) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  };
  // Past U+FFFF a surrogate pair is needed: U+1F3AE less 0x10000 is 0xF3AE, whose top bits 0x3C
  // give D83C and low ten bits 0x3AE give DFAE.
  auto cp = [&](std::uint32_t c) {
    if (c >= 0x10000) {
      c -= 0x10000;
      unit(0xD800 + (c >> 10));
      unit(0xDC00 + (c & 0x3FF));
    } else {
      unit(c);
    }
  };
  for (size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    // The lead byte's high bits give the length; 0 marks a byte that cannot start a character,
    // such as a stray continuation byte.
    int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    std::uint32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    // Checked before the loop below reads the continuation bytes, so a character cut short never
    // reads past the end.
    bool ok = len > 0 && i + static_cast<size_t>(len) <= text.size();
    for (int k = 1; ok && k < len; ++k) {
      auto n = static_cast<unsigned char>(text[i + static_cast<size_t>(k)]);
      if ((n >> 6) != 2) ok = false;
      else c = (c << 6) | (n & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // C0 AF decodes to 0x2F, below the two-byte minimum of 0x80, and is refused.
    if (ok && (c < kMin[len] || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF)) ok = false;
    if (!ok) {
      // Only one byte is skipped, so a valid character right after a broken lead byte is still
      // decoded.
      cp(0xFFFD);
      ++i;
      continue;
    }
    cp(c);
    i += static_cast<size_t>(len);
  }
  return out;
}

// The folder stands in single quotes unescaped, so its name must hold no apostrophe.
std::string RemoveTasksCommand() {
  return Cat("Get-ScheduledTask -TaskPath '", kTaskFolder,
             "' -ErrorAction SilentlyContinue | Unregister-ScheduledTask -Confirm:$false");
}

}  // namespace velmo::startup
