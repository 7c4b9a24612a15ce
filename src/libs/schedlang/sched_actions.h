// The semantic actions of the grammar; used by sparser.y only.
#ifndef VZ_SCHEDLANG_SCHED_ACTIONS_H
#define VZ_SCHEDLANG_SCHED_ACTIONS_H

#include "utils/src/libs/msg/msg.h"

// Name classes of the name-limit table: workstation and schedule names, job
// names, 8-byte names (calendars, resources, prompts, file parts), user names.
enum sch_name_kind { kNameWs, kNameJob, kName8, kName31 };

// Reports a syntax error caught by an error alternative: empties save_yytext.
[[noreturn]] void syntax_error(msg::Id message);

// The actions that may end the parse return true when it ends there.
void act_at1();
void act_at2();
bool act_schedend();
void act_schedid();
void act_save_id(const char* text);
void act_prefix();
void act_no_prefix();
void act_check_name(sch_name_kind kind);
void act_check_ascii_name(int max_len);
void act_netdelim();
void act_freedays_cal();
bool act_on_clause_end();
void act_on_first_element();
void act_on_next_element();
bool act_except_clause_end();
bool act_except_first_element();
void act_except_next_element();
void act_date_element(const char* text, int is_on);
void act_day_element(int is_on);
void act_calendar_element(int is_on);
void act_request_element();
void act_day_word(const char* text);
void act_calendar_name();
void act_offset(int sign, int number, const char* unit);
void act_in_order_check();
void act_dep_entry();
void act_follows_entry();
void act_follow_sched(int via_agent);
void act_at18();
void act_follow_job();
void act_follow_all_jobs();
void act_ext_quoted(const char* text);
void act_ext_sched();
void act_upshift_last_id();
void act_add_at_time();
void act_priority(int value);
void act_prompt_start();
void act_resource();
void act_open_default_cpu();
void act_open_cpu();
void act_open_file();
void act_qualifier(const char* text);
void act_time_value(int value);
void act_time_fields(int which, int time, int offset);
void act_timezone();
void act_prompt_name();
void act_prompt_text(const char* text, int append);
bool act_first_job();
void act_path_start(const char* text);
void act_path_quoted(const char* text);
void act_path_piece(const char* text);
void act_mpe_file();
void act_mpe_group();
void act_mpe_account();
void act_rc_expression(const char* text);

#endif
