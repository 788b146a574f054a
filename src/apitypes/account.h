// Sign-in, device registration and account records.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velmo::apitypes {

struct CodeRequest {
  std::string Email;
  friend bool operator==(const CodeRequest&, const CodeRequest&) = default;
};

// Delivery state of a sign-in code mail.
struct CodeStatus {
  std::string Status;   // "refused": the mail will not arrive
  std::string Message;  // why, for the user
  bool Mailbox = false;  // the address itself is at fault
  friend bool operator==(const CodeStatus&, const CodeStatus&) = default;
};

struct LoginRequest {
  std::string Email;
  std::string Code;
  std::string PublicKey;   // standard base64 of 32 bytes; registers the device with the sign-in
  std::string DeviceName;  // the computer's name
  friend bool operator==(const LoginRequest&, const LoginRequest&) = default;
};

struct RegisterRequest {
  std::string PublicKey;
  std::string Name;
  friend bool operator==(const RegisterRequest&, const RegisterRequest&) = default;
};

struct RegisterResponse {
  std::string DeviceID;
  std::string Token;    // bearer token of the device's own calls
  std::string Address;  // tunnel address as the service gives it
  friend bool operator==(const RegisterResponse&, const RegisterResponse&) = default;
};

struct DeviceInfo {
  std::string ID;
  std::string Name;
  std::string Created;
  bool Connected = false;
  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

struct AccountInfo {
  std::string Email;
  std::vector<DeviceInfo> Devices;
  std::string Staff;  // staff role; empty for ordinary users
  friend bool operator==(const AccountInfo&, const AccountInfo&) = default;
};

struct LoginResponse {
  std::string Token;  // account session token
  AccountInfo Account;
  std::optional<RegisterResponse> Device;  // absent when no device was registered
  friend bool operator==(const LoginResponse&, const LoginResponse&) = default;
};

}  // namespace velmo::apitypes
