// Filled in as the message layer grows.
namespace {}
