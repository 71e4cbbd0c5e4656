// A stand-in for the three AI coding tools, for tests and demonstrations. It
// plays the tool it is started as (argument zero ends in codex, gemini or
// claude): it greets, prints a prompt, and answers each line it reads. With
// its type's base and key variables set it asks the account service's proxy
// path for the answer; otherwise it answers on its own.

#include <curl/curl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace {

struct Role {
  std::string_view type;
  std::string_view name;
  const char* baseVariable;
  const char* keyVariable;
  // The header that carries the key, and what comes before the key in it.
  std::string_view keyHeader;
};

constexpr Role kRoles[] = {
    {"codex", "OpenAI Codex CLI", "OPENAI_API_BASE", "OPENAI_API_KEY", "Authorization: Bearer "},
    {"gemini", "Google Gemini Rozu CLI", "GOOGLE_API_BASE", "GOOGLE_API_KEY", "x-goog-api-key: "},
    {"claude", "Anthropic Claude Rozu CLI", "ANTHROPIC_API_BASE", "ANTHROPIC_API_KEY",
     "x-api-key: "},
};

// The output is a pipe: without a flush after each print the reader would
// see nothing until the buffer fills.
void Print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void ExitOnInterrupt(int) {
  _exit(0);
}

std::string Getenv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Enough to tell keys apart, never enough to use one.
std::string DescribeKey(const std::string& key) {
  std::string length = std::to_string(key.size()) + " characters";
  if (key.size() < 8) {
    return "a key of " + length;
  }
  return "key " + key.substr(0, 3) + "... (" + length + ")";
}

std::size_t Collect(char* data, std::size_t size, std::size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// Asks the service and returns the text to print.
std::string AskService(const Role& role, const std::string& base, const std::string& key,
                       const std::string& line) {
  std::string body = nlohmann::json{{"tool", role.type}, {"input", line}}.dump();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    return "Error: cannot make a request";
  }
  std::string url = base + "/chat";
  std::string keyHeader = std::string(role.keyHeader) + key;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, keyHeader.c_str());
  std::string answer;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // A service on this machine is never reached through a proxy.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  CURLcode result = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);

  if (result != CURLE_OK) {
    return std::string("Error: ") + curl_easy_strerror(result);
  }
  nlohmann::json parsed = nlohmann::json::parse(answer, nullptr, false);
  if (status == 200) {
    if (parsed.is_object() && parsed.contains("reply") && parsed["reply"].is_string()) {
      return parsed["reply"].get<std::string>();
    }
    return "Error: HTTP 200: the answer holds no reply";
  }
  std::string error = "Error: HTTP " + std::to_string(status);
  if (parsed.is_object() && parsed.contains("error") && parsed["error"].is_string()) {
    error += ": " + parsed["error"].get<std::string>();
  }
  return error;
}

}  // namespace

int main(int, char** argv) {
  struct sigaction action {};
  action.sa_handler = ExitOnInterrupt;
  sigaction(SIGINT, &action, nullptr);

  std::string_view self = argv[0] != nullptr ? argv[0] : "";
  std::string_view name = self.substr(self.rfind('/') + 1);
  const Role* role = nullptr;
  for (const auto& candidate : kRoles) {
    if (candidate.type == name) {
      role = &candidate;
    }
  }
  if (role == nullptr) {
    std::fprintf(stderr, "rozu-sample-tool: start me as codex, gemini or claude\n");
    return 2;
  }

  const std::string base = Getenv(role->baseVariable);
  const std::string key = Getenv(role->keyVariable);
  const bool proxied = !base.empty() && !key.empty();
  if (proxied) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
  }

  std::string greeting = "Rozu sample tool playing " + std::string(role->name) + " (" +
                         std::string(role->type) + ")\n";
  if (proxied) {
    greeting += "Asking " + base + "/chat with " + DescribeKey(key) + "\n";
  } else {
    greeting += std::string("No ") + role->baseVariable + " and " + role->keyVariable +
                ": answering locally\n";
  }
  Print(greeting);
  const std::string prompt = std::string(role->type) + "> ";
  Print(prompt);

  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty()) {
      std::string answer = proxied ? AskService(*role, base, key, line) : "You said: " + line;
      Print(answer + "\n");
    }
    Print(prompt);
  }
  Print("\n");
  if (proxied) {
    curl_global_cleanup();
  }
  return 0;
}
